/*
 * Times one HEAD request to the China npm mirror and compares the time taken with a threshold to
 * decide which download sources come first. A choice already made by the caller skips the request.
 */
#include "install/network_probe.h"

#include <fmt/format.h>

#include "base/text_format.h"
#include "install/download.h"
#include "install/install_text.h"
#include "shell/settings.h"

namespace kestrun::install {

ProbeLimits ProbeLimits::from_settings() {
    return ProbeLimits{settings::milliseconds("NETWORK_PROBE_TIMEOUT_MS"),
                       settings::milliseconds("NETWORK_PROBE_THRESHOLD_MS")};
}

std::string china_npm_registry() {
    // Strips all trailing slashes; china_network then adds exactly one, whatever form the setting
    // has.
    auto address = settings::get("NPM_CHINA_REGISTRY_URL");
    while (address.ends_with('/')) address.pop_back();
    return address;
}

bool china_network(const ProbeLimits& limits, std::stop_token stop) {
    stderr_line("[Install] Detecting network location...");
    const auto started = limits.clock();
    auto status = http_head(china_npm_registry() + "/", limits.timeout, stop);
    const auto elapsed = limits.clock() - started;
    if (!status || *status < 200 || *status > 299) {
        stderr_line("[Install] China mirror not reachable or slow, using default registry");
        return false;
    }
    // The comparison is strict: with a threshold of 1000 ms, an answer after exactly 1000 ms
    // counts as outside China.
    const bool in_china = elapsed < limits.threshold;
    stderr_line(fmt::format("[Install] China mirror response: {}, in_china={}",
                           format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)), in_china));
    return in_china;
}

bool prefer_china_sources(std::optional<bool> choice, const ProbeLimits& limits,
                          const std::function<void()>& before_probe, std::stop_token stop) {
    // An explicit false is a choice too, so neither value runs before_probe or the request.
    if (choice) return *choice;
    before_probe();
    return china_network(limits, stop);
}

}  // namespace kestrun::install

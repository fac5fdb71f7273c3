#pragma once
// Whether the machine should prefer the China download sources: the China npm registry
// mirror answering its root quickly says so.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace kestrun::install {

struct ProbeLimits {
    std::chrono::milliseconds timeout{3000};    // the whole HEAD request
    std::chrono::milliseconds threshold{1000};  // an answer faster than this means "in China"
    // What the answer time is measured with (tests give their own).
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

    static ProbeLimits from_settings();
};

// The China npm registry mirror's root address without a trailing slash.
std::string china_npm_registry();

// HEAD on the mirror's root. True only for a 2xx answer that came in under the
// threshold; every failure (a stop requested on `stop` too) answers false. Writes its
// lines to standard error only.
bool china_network(const ProbeLimits& limits = ProbeLimits::from_settings(), std::stop_token stop = {});

// The installers' choice of sources: the caller's when it made one, else china_network's
// answer, with `before_probe` run just before the probe (a progress event).
bool prefer_china_sources(std::optional<bool> choice, const ProbeLimits& limits,
                          const std::function<void()>& before_probe, std::stop_token stop = {});

}  // namespace kestrun::install

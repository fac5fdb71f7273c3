#include "sandbox/docker/mirrors.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "config/config_store.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

ordered_json DockerMirror::to_json() const {
    ordered_json out;
    out["name"] = name;
    out["url"] = url;
    return out;
}

std::vector<DockerMirror> china_mirrors() {
    return {{"阿里云", settings::get("DOCKER_MIRROR_ALIYUN_URL")},
            {"腾讯云", settings::get("DOCKER_MIRROR_TENCENT_URL")},
            {"网易", settings::get("DOCKER_MIRROR_NETEASE_URL")}};
}

bool is_acceptable_mirror_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    // White space beyond ASCII (no-break space, ideographic space...) splits the text too.
    if (platform::split_at_white_space(url).size() != 1) return false;
    const auto rest = url.substr(scheme.size());
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    return !host.empty() && !host.starts_with(':');
}

Status configure_docker_mirror(const std::string& url) {
    if (!is_acceptable_mirror_url(url)) return fail(fmt::format("Invalid mirror URL: {}", url));
    const auto home = platform::home_dir();
    if (!home) return fail("Cannot find home directory");
    config::StoreOptions<json> options;
    options.texts = {"Failed to read Docker config: {}", "Failed to parse Docker config: {}",
                     "Failed to write Docker config: {}", "Failed to serialize config: {}",
                     "Failed to write Docker config: {}"};
    return config::ConfigStore::update<json>(
        *home / ".docker" / "daemon.json",
        [&](json& doc) -> Result<config::Change> {
            if (!doc.is_object()) return fail("Failed to parse Docker config: the top level is not a JSON object");
            doc["registry-mirrors"] = json::array({url});
            return config::Change::Write;
        },
        options);
}

bool is_fast_connect_time(std::string_view output) {
    double seconds = 0;
    const char* end = output.data() + output.size();
    auto [stop, ec] = std::from_chars(output.data(), end, seconds);
    if (output.empty() || ec != std::errc() || stop != end) return false;
    return std::isfinite(seconds) && seconds < 1.0;
}

bool detect_china_network() {
    auto command = hidden_command("curl");
    for (const char* a : {"-s", "--connect-timeout", "2", "-o", "/dev/null", "-w", "%{time_connect}"}) command.arg(a);
    command.arg(settings::get("CHINA_NETWORK_PROBE_URL"));
    auto ran = run_captured(command);
    if (!ran || !ran->status.success()) return false;
    return is_fast_connect_time(platform::trim_white_space(platform::utf8_lossy(ran->out)));
}

}  // namespace kestrun::sandbox

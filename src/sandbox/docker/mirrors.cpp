/*
 * Validates a registry mirror address and writes it into the Docker daemon's configuration, and
 * separately judges the network by timing one curl connection. configure_docker_mirror takes one
 * of two routes: ConfigStore::update, or write_privileged when the configuration needs privilege.
 * Both routes edit the document through set_mirror, so they keep the same members and refuse the
 * same shapes. detect_china_network leaves the verdict on curl's output to is_fast_connect_time.
 */
#include "sandbox/docker/mirrors.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json_limits.h"
#include "config/config_store.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox/docker/docker_call.h"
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
    // Unsigned, because UTF-8 bytes from 0x80 up are negative in a signed char and would be taken
    // for control characters here.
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

namespace {

const config::StoreOptions<json>& daemon_config_texts() {
    static const config::StoreOptions<json> options = [] {
        config::StoreOptions<json> o;
        o.texts = {"Failed to read Docker config: {}", "Failed to parse Docker config: {}",
                   "Failed to write Docker config: {}", "Failed to serialize config: {}",
                   "Failed to write Docker config: {}"};
        return o;
    }();
    return options;
}

// Replaces the whole array, so mirrors listed before are dropped while the other members stay. A
// top level that is not an object is refused before anything changes.
Result<config::Change> set_mirror(json& doc, const std::string& url) {
    if (!doc.is_object()) return fail("Failed to parse Docker config: the top level is not a JSON object");
    doc["registry-mirrors"] = json::array({url});
    return config::Change::Write;
}

// A system file the panel may not write itself: merged here, then put in place by
// `install` run as root (mode 0644, folder created).
Status write_privileged(const std::filesystem::path& path, const std::string& url, AptAccess access) {
    // A missing file counts as an empty object, so the first mirror creates a file with that one
    // member.
    json doc = json::object();
    if (platform::path_exists(path)) {
        auto text = platform::read_file(path);
        if (!text) return fail(fmt::format("Failed to read Docker config: {}", text.error()));
        auto parsed = parse_json_limited(*text);
        if (!parsed) return fail(fmt::format("Failed to parse Docker config: {}", parsed.error()));
        doc = std::move(*parsed);
    }
    // Comes before staging, so a refused document leaves no temporary file and starts no root
    // command.
    TRY(set_mirror(doc, url));
    auto temp = platform::user_temp_dir();
    if (!temp) return fail(fmt::format("Failed to write Docker config: {}", temp.error()));
    const auto staged = *temp / "kestrun-docker-daemon.json";
    if (auto written = platform::write_file_atomically(staged, doc.dump(2) + "\n", platform::kReadableFile); !written)
        return fail(fmt::format("Failed to write Docker config: {}", written.error().message()));
    Command command;
    switch (access) {
    case AptAccess::Direct: command = hidden_command("install"); break;
    case AptAccess::Sudo: command = hidden_command("sudo"); command.arg("-n").arg("install"); break;
    case AptAccess::Pkexec: command = hidden_command("pkexec"); command.arg("install"); break;
    }
    // With sudo the whole command reads: sudo -n install -D -m 0644 staged path. The -n makes sudo
    // fail rather than wait for a password, and -D creates missing parent folders.
    for (const auto& a : {std::string("-D"), std::string("-m"), std::string("0644"), staged.string(), path.string()})
        command.arg(a);
    // The result is kept while the staged copy is removed, so both failure returns below come
    // after the clean-up.
    auto ran = run_docker_captured(command);
    (void)platform::remove_file(staged);
    if (!ran) return fail(fmt::format("Failed to write Docker config: {}", ran.error()));
    if (!ran->status.success())
        return fail(fmt::format("Failed to write Docker config: {}",
                                platform::trim_white_space(platform::utf8_lossy(ran->err))));
    return {};
}

}  // namespace

Result<std::optional<std::string>> configure_docker_mirror(const std::string& url, const DockerDaemonConfig& config) {
    if (!is_acceptable_mirror_url(url)) return fail(fmt::format("Invalid mirror URL: {}", url));
    if (config.needs_privilege) {
        TRY(write_privileged(config.path, url, config.access));
    } else {
        TRY(config::ConfigStore::update<json>(
            config.path, [&](json& doc) { return set_mirror(doc, url); }, daemon_config_texts()));
    }
    if (config.restart_hint.empty()) return std::optional<std::string>();
    return std::optional<std::string>(fmt::format("Registry mirror saved to {}. Restart Docker to use it: {}",
                                                  config.path.string(), config.restart_hint));
}

Result<std::optional<std::string>> configure_docker_mirror(const std::string& url) {
    // Checked before the daemon's file is looked up, so a bad address gets its own error even
    // where that lookup would fail.
    if (!is_acceptable_mirror_url(url)) return fail(fmt::format("Invalid mirror URL: {}", url));
    return configure_docker_mirror(url, TRY(docker_daemon_config(docker_flavour())));
}

bool is_fast_connect_time(std::string_view output) {
    double seconds = 0;
    const char* end = output.data() + output.size();
    auto [stop, ec] = std::from_chars(output.data(), end, seconds);
    // The number must fill the whole text: "0.042" gets past this line, "0.042s" stops early and
    // is refused.
    if (output.empty() || ec != std::errc() || stop != end) return false;
    // from_chars also accepts "inf" and "nan", which are no connect times.
    return std::isfinite(seconds) && seconds < 1.0;
}

bool detect_china_network() {
    auto command = hidden_command("curl");
    for (const char* a : {"-s", "--connect-timeout", "2", "-o", "/dev/null", "-w", "%{time_connect}"}) command.arg(a);
    command.arg(settings::get("CHINA_NETWORK_PROBE_URL"));
    auto ran = run_docker_captured(command);
    if (!ran || !ran->status.success()) return false;
    return is_fast_connect_time(platform::trim_white_space(platform::utf8_lossy(ran->out)));
}

}  // namespace kestrun::sandbox

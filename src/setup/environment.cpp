/*
 * Gathers two reports about the machine and turns them into JSON. check_environment looks at
 * files, the port, Docker and the run mode, while check_system starts programs and believes what
 * they print. A probe that finds nothing leaves false or an empty optional behind instead of an
 * error, and the JSON shows such an optional as null. Setup is called for on the strength of the
 * first report alone.
 */
#include "setup/environment.h"

#include "base/json_text.h"
#include "config/state_dir.h"
#include "gateway/run_mode.h"
#include "install/paths.h"
#include "platform/files.h"
#include "platform/os_family.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/text.h"
#include "sandbox/docker/status.h"
#include "setup/docker_facts.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::setup {

namespace {

// Writes null for a missing text, so the key is present in the output either way.
json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The `version` member of the installed package's package.json when it is a string.
std::optional<std::string> installed_package_version() {
    // An unreadable file, broken JSON, a document that is no object and a version that is no
    // string all end in "no version". The package still counts as installed, because that rests on
    // dist/index.js.
    auto text = platform::read_file(install::bundled_drumvale_dir() / "package.json");
    if (!text) return std::nullopt;
    auto document = parse_json_strict<json>(*text);
    if (!document || !document->is_object()) return std::nullopt;
    auto version = document->find("version");
    if (version == document->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

// The trimmed standard output of `<program> --version` when it exits with 0 in time.
std::optional<std::string> program_version(const std::string& program, std::chrono::milliseconds limit) {
    auto command = hidden_command(program);
    command.arg("--version");
    return sandbox::run_probe(command, limit);
}

}  // namespace

std::string build_os() { return std::string(platform::os_name(platform::os_family())); }

// Settled by the preprocessor, so it names the target of the build and not the machine it runs on.
std::string build_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

// ordered_json keeps insertion order, so the order of these statements is the order a reader sees;
// a new member belongs at the place its field has in the struct.
ordered_json EnvironmentStatus::to_json() const {
    ordered_json out = ordered_json::object();
    out["os"] = os;
    out["arch"] = arch;
    out["node_installed"] = node_installed;
    out["node_version"] = nullable(node_version);
    out["node_meets_minimum"] = node_meets_minimum;
    out["npm_installed"] = npm_installed;
    out["npm_version"] = nullable(npm_version);
    out["drumvale_installed"] = drumvale_installed;
    out["drumvale_version"] = nullable(drumvale_version);
    out["config_exists"] = config_exists;
    out["config_path"] = config_path;
    out["daemon_installed"] = daemon_installed;
    out["gateway_running"] = gateway_running;
    out["needs_setup"] = needs_setup;
    out["docker_installed"] = docker_installed;
    out["docker_version"] = nullable(docker_version);
    out["docker_running"] = docker_running;
    out["run_mode"] = run_mode;
    return out;
}

EnvironmentStatus check_environment(const EnvironmentProbes& probes) {
    EnvironmentStatus status;
    status.os = build_os();
    status.arch = build_arch();

    status.node_installed = platform::path_exists(install::bundled_node_exe());
    // The private runtime is not started, so a fixed word stands where a version number would.
    if (status.node_installed) status.node_version = "bundled";
    // Presence alone settles the minimum; no version is compared here.
    status.node_meets_minimum = status.node_installed;
    status.npm_installed = true;
    status.npm_version = "bundled";

    // The entry script decides, not the folder: a package folder without dist/index.js reads as
    // not installed and its version stays null.
    status.drumvale_installed = platform::path_exists(install::bundled_drumvale_dir() / "dist" / "index.js");
    if (status.drumvale_installed) status.drumvale_version = installed_package_version();

    // Without a path, config_path stays empty and config_exists false, which in turn makes
    // needs_setup true.
    if (auto path = config::gateway_config_path()) {
        status.config_path = install::path_text(*path);
        status.config_exists = platform::path_exists(*path);
    }

    status.daemon_installed = false;
    // The && skips the connection when the package is absent. That saves a wait of up to 2000 ms
    // by default, and some other program answering on the port is then not taken for the gateway.
    status.gateway_running =
        status.drumvale_installed && platform::loopback_port_answers(probes.gateway_port, probes.port_timeout);

    // A caller can supply its own Docker facts; an empty function falls back to the sandbox's
    // status.
    const auto docker = probes.docker ? probes.docker() : docker_facts();
    status.docker_installed = docker.installed;
    status.docker_version = docker.version;
    status.docker_running = docker.running;

    // When no run mode can be read, Native is reported.
    auto mode = gateway::read_run_mode();
    status.run_mode = std::string(gateway::run_mode_text(mode.value_or(gateway::RunMode::Native)));

    // With runtime and package in place but no configuration file, the bracket is true && true &&
    // true && false, so setup is needed. Docker, the port and the run mode have no say.
    status.needs_setup =
        !(status.node_installed && status.node_meets_minimum && status.drumvale_installed && status.config_exists);
    return status;
}

bool needs_initial_setup(const EnvironmentProbes& probes) { return check_environment(probes).needs_setup; }

ordered_json SystemInfo::to_json() const {
    ordered_json out = ordered_json::object();
    out["os"] = os;
    out["arch"] = arch;
    out["node_installed"] = node_installed;
    out["node_version"] = nullable(node_version);
    out["npm_installed"] = npm_installed;
    out["npm_version"] = nullable(npm_version);
    out["drumvale_installed"] = drumvale_installed;
    out["drumvale_version"] = nullable(drumvale_version);
    out["home_dir"] = nullable(home_dir);
    out["recommended_install_path"] = recommended_install_path;
    return out;
}

SystemProbeLimits SystemProbeLimits::from_settings() {
    return {settings::milliseconds("VERSION_PROBE_TIMEOUT_MS", settings::IfZero::UseDefault)};
}

// The three probes run one after another, so with a limit of 10000 ms each the call can take about
// 30 seconds. Each installed flag is derived from its version, so the two cannot disagree.
SystemInfo check_system(const SystemProbeLimits& limits) {
    SystemInfo info;
    info.os = build_os();
    info.arch = build_arch();
    info.node_version = program_version("node", limits.version_probe);
    info.node_installed = info.node_version.has_value();
    info.npm_version = program_version("npm", limits.version_probe);
    info.npm_installed = info.npm_version.has_value();
    info.drumvale_version = program_version("drumvale", limits.version_probe);
    info.drumvale_installed = info.drumvale_version.has_value();
    if (auto home = platform::home_dir()) {
        info.home_dir = install::path_text(*home);
        // A home of "/home/user" gives "/home/user/.drumvale".
        info.recommended_install_path = *info.home_dir + "/.drumvale";
    } else {
        // With no home folder known, the recommendation is a relative path.
        info.recommended_install_path = ".drumvale";
    }
    return info;
}

}  // namespace kestrun::setup

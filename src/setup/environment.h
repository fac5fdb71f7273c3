#pragma once
// What the machine holds of the gateway's prerequisites: the private runtime and gateway
// package under the install root, the configuration file, the gateway port, Docker and
// the run mode (check_environment); and the programs on the search path
// (check_system). Nothing here changes anything or fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/outcome.h"

namespace kestrun::setup {

// The system and processor the panel was built for: "linux" or "windows", "x86_64".
std::string build_os();
std::string build_arch();

// What check_environment takes from Docker's status.
struct DockerFacts {
    bool installed = false;
    std::optional<std::string> version;
    bool running = false;
};

struct EnvironmentProbes {
    // The gateway port and how long a connection to it may take.
    uint16_t gateway_port = 18789;
    std::chrono::milliseconds port_timeout{2000};
    // Docker's status; empty: the sandbox subsystem's docker_status.
    std::function<DockerFacts()> docker;
};

struct EnvironmentStatus {
    std::string os;
    std::string arch;
    bool node_installed = false;
    std::optional<std::string> node_version;
    bool node_meets_minimum = false;
    bool npm_installed = true;
    std::optional<std::string> npm_version;
    bool drumvale_installed = false;
    std::optional<std::string> drumvale_version;
    bool config_exists = false;
    std::string config_path;
    bool daemon_installed = false;
    bool gateway_running = false;
    bool needs_setup = true;
    bool docker_installed = false;
    std::optional<std::string> docker_version;
    bool docker_running = false;
    std::string run_mode;

    ordered_json to_json() const;  // members in the order above
};

// The private runtime (node/bin/node) and the package (drumvale/dist/index.js) are judged
// by their files under the install root; the port is probed only when the package is
// there. needs_setup: anything of runtime, package and configuration file missing.
EnvironmentStatus check_environment(const EnvironmentProbes& probes = {});
bool needs_initial_setup(const EnvironmentProbes& probes = {});

struct SystemInfo {
    std::string os;
    std::string arch;
    bool node_installed = false;
    std::optional<std::string> node_version;
    bool npm_installed = false;
    std::optional<std::string> npm_version;
    bool drumvale_installed = false;
    std::optional<std::string> drumvale_version;
    std::optional<std::string> home_dir;
    std::string recommended_install_path;

    ordered_json to_json() const;
};

// Each of node, npm and drumvale found on the search path runs with "--version" alone,
// under `limit`; one that exits with another code than 0, cannot start or overruns the
// limit (and is then killed with everything it started) reads as not installed.
struct SystemProbeLimits {
    std::chrono::milliseconds version_probe{10000};
    static SystemProbeLimits from_settings();
};

SystemInfo check_system(const SystemProbeLimits& limits = SystemProbeLimits::from_settings());

}  // namespace kestrun::setup

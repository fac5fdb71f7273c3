#pragma once
// What Docker is on each system: Docker Desktop on Windows, Docker Engine (the
// distribution's or Docker's own packages, run by the system's service manager) on Linux.
// The probes are the same; the texts, the start, the install steps and the daemon's
// configuration file differ.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/system_packages.h"

namespace kestrun::sandbox {

enum class DockerFlavour { Desktop, Engine };
DockerFlavour docker_flavour();  // this system's

// The texts the status and the start answer.
struct DockerTexts {
    const char* not_found;
    const char* no_compose;
    const char* not_running;
    const char* starting;
};
const DockerTexts& docker_texts(DockerFlavour flavour);

// One way to start the daemon, and the line a person types for it.
struct DockerStartAttempt {
    platform::Command command;
    std::string by_hand;
};
// Desktop: the start of Docker Desktop by name, then from its four install paths, then
// by name once more. Engine: `systemctl start --no-block docker` (the start is queued, not
// waited for), then `service docker start` (for systems without systemd), each through
// `access` (sudo -n or pkexec when not root); a program missing from the search path is
// skipped.
std::vector<DockerStartAttempt> docker_start_attempts(DockerFlavour flavour, AptAccess access);

// The error when every attempt failed: Desktop the product's Chinese text; Engine names
// the command to run by hand, after `why` when given (an attempt that could not run or
// was ended at its limit): "Could not start the Docker service ({why}). Start it by hand: …".
std::string docker_start_failure(DockerFlavour flavour, const std::vector<DockerStartAttempt>& attempts,
                                 const std::optional<std::string>& why = std::nullopt);

// Desktop: five lines with the setting DOCKER_DESKTOP_DOWNLOAD_URL. Engine: the Debian
// packages or Docker's repository (setting DOCKER_ENGINE_INSTALL_URL), the service, the
// `docker` group.
std::string docker_install_instructions_for(DockerFlavour flavour);

// The file the daemon reads its configuration from and how to write it. Desktop:
// ~/.docker/daemon.json, written as the user. Engine: /etc/docker/daemon.json through
// `access`, or ~/.config/docker/daemon.json for a rootless daemon (its socket in
// $XDG_RUNTIME_DIR). The setting DOCKER_DAEMON_CONFIG_PATH, when set, names the file.
struct DockerDaemonConfig {
    std::filesystem::path path;
    bool needs_privilege = false;  // written through `access` (not root, system file)
    AptAccess access = AptAccess::Direct;
    std::string restart_hint;      // how to restart the daemon afterwards; empty: not said
};
Result<DockerDaemonConfig> docker_daemon_config(DockerFlavour flavour);

}  // namespace kestrun::sandbox

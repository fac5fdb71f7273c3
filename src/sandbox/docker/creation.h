#pragma once
// Creating the gateway container: the checks, the switch to container mode, the
// configuration patch, `docker compose up` with a fresh token, the stored token.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/outcome.h"
#include "sandbox/docker/lifecycle.h"
#include "sandbox/docker/listing.h"
#include "shell/events.h"

namespace kestrun::sandbox {

// What create_container reads of its `config` argument (the rest is checked and unused).
struct ContainerConfig {
    uint16_t port = 0;
    bool enable_browser = false;
};

// The argument's shape: name, port (u16), volumes [{host_path, container_path,
// read_only}], env_vars (texts), auto_start and enable_browser required; memory_limit,
// cpu_limit and browser_port optional. The error is the reader's reason.
Status check_container_config(const json& value);
ContainerConfig read_container_config(const json& value);  // after the check

// 64 characters of "0123456789abcdef" from the secure random generator.
std::string new_gateway_token();

// Merges the container gateway's settings into drumvale.json of `dir` (the file's own
// values win), through the configuration store. "Failed to read config: {}",
// "Failed to parse config: {}", "Failed to serialize config: {}", "Failed to write config: {}".
Status write_container_gateway_config(const std::filesystem::path& dir, bool enable_browser);

// Docker, the compose file and the image are checked before the native gateway is
// stopped and "container" recorded. A later failure (a compose start past its limit
// included) writes the previous run mode back and starts the native gateway again when
// one ran; what could not be put back is said after the error ("The run mode stays
// \"container\": {}", "The local gateway stopped for the container did not start
// again: {}"). Answers the listed gateway container.
Result<ContainerInfo> create_container(const App& app, const ContainerConfig& config, const NativeGateway& native);
Result<ContainerInfo> create_container(const App& app, const ContainerConfig& config);

}  // namespace kestrun::sandbox

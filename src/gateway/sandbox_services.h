#pragma once
// What the gateway runtime asks of the container and sandbox subsystem: the gateway
// containers, the sandbox machine's state, starting and stopping it. The default services
// answer "not available": no containers (the listing fails), the machine not running, a
// start that fails with "Sandbox services are not available" and a stop that does nothing. The sandbox subsystem installs its own implementation with
// set_sandbox_services.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace kestrun::gateway {

// One gateway container as the container list reports it (the fields the runtime reads).
struct ContainerInfo {
    std::string id;
    std::string name;
    std::string status;      // "running" for a running container
    std::string auth_token;  // possibly empty; never logged
    std::optional<uint16_t> host_port;  // host port of the first port mapping
};

// How many gateway containers there are and how many of them run.
struct ContainerCounts {
    uint32_t total = 0;
    uint32_t running = 0;
};

// The sandbox machine's state.
struct VmStatus {
    bool running = false;
    std::optional<uint32_t> pid;
    uint16_t port = 18789;
    std::string accel = "tcg";
    std::optional<uint64_t> uptime_secs;
};

class SandboxServices {
public:
    virtual ~SandboxServices() = default;
    // The gateway containers; an empty list when Docker is not running; or an error text.
    virtual Result<std::vector<ContainerInfo>> list_gateway_containers() = 0;
    // The counts of that list; services with a cheaper way to count override this, and
    // give up (an error) past `limit`.
    virtual Result<ContainerCounts> count_gateway_containers(std::chrono::milliseconds limit);
    // Never fails.
    virtual VmStatus vm_status() = 0;
    // Starts the machine with `host_port` forwarded to the gateway inside it, or reports
    // the machine that already runs.
    virtual Result<VmStatus> start_vm(std::optional<uint16_t> host_port) = 0;
    // Never fails; stops the machine when one runs.
    virtual void stop_vm() = 0;
};

// The services in force (the "not available" defaults until replaced). Safe from any thread.
std::shared_ptr<SandboxServices> sandbox_services();
void set_sandbox_services(std::shared_ptr<SandboxServices> services);

}  // namespace kestrun::gateway

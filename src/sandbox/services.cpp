/*
 * Forwards the gateway's container and machine requests to the sandbox functions and rebuilds each
 * result in the gateway's own types. The adapter keeps nothing between calls, and a sandbox error
 * leaves through TRY before any conversion starts. install_sandbox_services must run before the
 * gateway can reach any of it.
 */
#include "sandbox/services.h"

#include "gateway/sandbox_services.h"
#include "sandbox/docker/listing.h"
#include "sandbox/qemu/layout.h"
#include "sandbox/qemu/vm.h"

namespace kestrun::sandbox {

namespace {

class PanelSandboxServices : public gateway::SandboxServices {
public:
    Result<std::vector<gateway::ContainerInfo>> list_gateway_containers() override {
        // The gateway reads neither CPU nor memory: no resource query per container.
        const auto listed = TRY(sandbox::list_gateway_containers(sandbox::ResourceUse::Leave));
        std::vector<gateway::ContainerInfo> out;
        for (const auto& c : listed) {
            // A container without a token gets an empty string, so the gateway cannot tell the two
            // apart.
            gateway::ContainerInfo info{c.id, c.name, c.status, c.auth_token.value_or(""), std::nullopt};
            // Only the first listed port is passed on; a container that lists none keeps host_port
            // empty.
            if (!c.ports.empty()) info.host_port = c.ports.front().host;
            out.push_back(std::move(info));
        }
        return out;
    }
    Result<gateway::ContainerCounts> count_gateway_containers(std::chrono::milliseconds limit) override {
        const auto counted = TRY(sandbox::count_gateway_containers(limit));
        return gateway::ContainerCounts{counted.total, counted.running};
    }
    gateway::VmStatus vm_status() override { return for_gateway(sandbox::vm_status(real_vm_host())); }
    Result<gateway::VmStatus> start_vm(std::optional<uint16_t> port) override {
        return for_gateway(TRY(sandbox::start_vm(port, real_vm_host())));
    }
    void stop_vm() override { sandbox::stop_vm(); }

private:
    // The values are matched by position, so their order must follow the members of
    // gateway::VmStatus.
    static gateway::VmStatus for_gateway(const sandbox::VmStatus& vm) {
        return {vm.running, vm.pid, vm.port, std::string(accel_json(vm.accel)), vm.uptime_secs};
    }
};

}  // namespace

void install_sandbox_services() { gateway::set_sandbox_services(std::make_shared<PanelSandboxServices>()); }

}  // namespace kestrun::sandbox

#include "sandbox/services.h"

#include "gateway/sandbox_services.h"
#include "sandbox/docker/listing.h"

namespace kestrun::sandbox {

namespace {

class PanelSandboxServices : public gateway::SandboxServices {
public:
    Result<std::vector<gateway::ContainerInfo>> list_gateway_containers() override {
        const auto listed = TRY(sandbox::list_gateway_containers());
        std::vector<gateway::ContainerInfo> out;
        for (const auto& c : listed) {
            gateway::ContainerInfo info{c.id, c.name, c.status, c.auth_token.value_or(""), std::nullopt};
            if (!c.ports.empty()) info.host_port = c.ports.front().host;
            out.push_back(std::move(info));
        }
        return out;
    }
    // The sandbox machine is not served here yet.
    gateway::VmStatus vm_status() override { return gateway::VmStatus{}; }
    Result<gateway::VmStatus> start_vm(std::optional<uint16_t>) override {
        return fail("Sandbox services are not available");
    }
    void stop_vm() override {}
};

}  // namespace

void install_sandbox_services() { gateway::set_sandbox_services(std::make_shared<PanelSandboxServices>()); }

}  // namespace kestrun::sandbox

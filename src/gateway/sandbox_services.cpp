/*
 * Holds the one process-wide SandboxServices object, which starts as a default that offers
 * nothing. Reading and replacing it take the same mutex, and callers receive their own shared_ptr,
 * so a replaced implementation lives on until its last user lets go.
 */
#include "gateway/sandbox_services.h"

#include <mutex>

namespace kestrun::gateway {

namespace {

class UnavailableSandboxServices : public SandboxServices {
public:
    Result<std::vector<ContainerInfo>> list_gateway_containers() override {
        return fail("Container services are not available");
    }
    VmStatus vm_status() override { return VmStatus{}; }
    Result<VmStatus> start_vm(std::optional<uint16_t>) override { return fail("Sandbox services are not available"); }
    void stop_vm() override {}
};

std::mutex services_mutex;

// Returns a reference to the shared pointer itself, so call it only with services_mutex held.
std::shared_ptr<SandboxServices>& current_services() {
    static std::shared_ptr<SandboxServices> services = std::make_shared<UnavailableSandboxServices>();
    return services;
}

}  // namespace

// This default ignores the limit and takes as long as the listing does; a listing error is passed
// on. Statuses "running" and "exited" give total 2, running 1.
Result<ContainerCounts> SandboxServices::count_gateway_containers(std::chrono::milliseconds) {
    ContainerCounts counts;
    for (const auto& c : TRY(list_gateway_containers())) {
        ++counts.total;
        if (c.status == "running") ++counts.running;
    }
    return counts;
}

std::shared_ptr<SandboxServices> sandbox_services() {
    std::lock_guard lock(services_mutex);
    return current_services();
}

void set_sandbox_services(std::shared_ptr<SandboxServices> services) {
    std::lock_guard lock(services_mutex);
    // A null argument restores the default, so sandbox_services() never returns null.
    current_services() = services ? std::move(services) : std::make_shared<UnavailableSandboxServices>();
}

}  // namespace kestrun::gateway

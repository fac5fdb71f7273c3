#pragma once
// What the gateway runtime asks of this subsystem, through the seam of
// gateway/sandbox_services.h: the gateway containers (and, later, the sandbox machine).
namespace kestrun::sandbox {

// Installs this subsystem's services in place of the "not available" defaults.
void install_sandbox_services();

}  // namespace kestrun::sandbox

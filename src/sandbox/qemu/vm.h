#pragma once
// Starting, watching and stopping the sandbox virtual machine. The three state files are
// the only record; a start or a stop holds the lock file in the state folder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/qemu/layout.h"

namespace kestrun::sandbox {

struct VmStatus {
    bool running = false;
    std::optional<uint32_t> pid;
    uint16_t port = kGuestGatewayPort;
    Accelerator accel = Accelerator::Tcg;
    std::optional<uint64_t> uptime_secs;
    ordered_json to_json() const;
};

// A path as a value inside one of QEMU's comma-separated options: every comma doubled
// ("/home/Smith, John" → "/home/Smith,, John").
std::string qemu_option_value(std::string_view path);

// QEMU's arguments for one start, in their fixed order. Paths inside options are
// escaped; the `-L` folder and the `-serial file:` path are taken literally by QEMU.
std::vector<std::string> qemu_args(uint16_t host_port, Accelerator accel, uint16_t ipc_port);

// How long a fresh QEMU must stay up before it counts as started.
std::chrono::milliseconds liveness_wait(Accelerator accel);

Result<VmStatus> start_vm(std::optional<uint16_t> port, const VmHost& host);
VmStatus vm_status(const VmHost& host);
void stop_vm();
Status uninstall_qemu();

}  // namespace kestrun::sandbox

#pragma once
// The few host facilities the virtual-machine sandbox needs besides processes and files:
// a look at the hardware accelerator device, a free loopback port, and one short TCP
// message to a loopback port; and how QEMU itself comes to this system.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

// True when `device` can be opened for reading and writing (e.g. /dev/kvm).
bool device_opens_read_write(const std::filesystem::path& device);

// Where this system's QEMU comes from: a private runtime downloaded into the install root
// (Windows), or the distribution's package found on the search path (Linux).
enum class QemuSource { PrivateDownload, SystemPackage };

// The hardware accelerator QEMU can use here and how to tell whether it is usable.
struct HardwareAccelerator {
    std::string_view name;          // QEMU's -accel value: "kvm" (Linux), "whpx" (Windows)
    std::filesystem::path device;   // opened read-write to test it; empty where a query decides
};

struct QemuHostFacts {
    QemuSource source;
    HardwareAccelerator accelerator;
    std::string_view executable;  // the program's file name: "qemu-system-x86_64[.exe]"
};
const QemuHostFacts& qemu_host_facts();

// Whether the accelerator can be used now: its device opens read-write (Linux), or the
// Windows Hypervisor Platform feature is enabled (Windows).
bool hardware_accelerator_usable(const HardwareAccelerator& accelerator);

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read, closed.
Result<uint16_t> free_loopback_port();

// How a loopback send ended.
enum class SendOutcome { Sent, ConnectFailed, WriteFailed };
struct LoopbackSend {
    SendOutcome outcome = SendOutcome::ConnectFailed;
    std::string error;  // the system's text when not sent
};

// Connects to 127.0.0.1:port, writes all of `bytes`, closes without reading.
LoopbackSend send_to_loopback(uint16_t port, std::string_view bytes);

}  // namespace kestrun::platform

#pragma once
// The few host facilities the virtual-machine sandbox needs besides processes and files:
// a look at the hardware accelerator device, a free loopback port, and one short TCP
// message to a loopback port.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

// True when `device` can be opened for reading and writing (e.g. /dev/kvm).
bool device_opens_read_write(const std::filesystem::path& device);

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read, closed.
Result<uint16_t> free_loopback_port();

// How a loopback send ended.
enum class SendOutcome { Sent, ConnectFailed, WriteFailed };
struct SendResult {
    SendOutcome outcome = SendOutcome::ConnectFailed;
    std::string error;  // the system's text when not sent
};

// Connects to 127.0.0.1:port, writes all of `bytes`, closes without reading.
SendResult send_to_loopback(uint16_t port, std::string_view bytes);

}  // namespace kestrun::platform

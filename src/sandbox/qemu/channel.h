#pragma once
// The host-to-guest configuration channel: the gateway configuration sent once, as one
// JSON line, to the serial port QEMU offers on a loopback TCP port.
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/qemu/layout.h"

namespace kestrun::sandbox {

// {"data":<text as a JSON string>,"type":"config"} and a line feed.
std::string vm_config_message(std::string_view config_text);

// The configuration file the guest gets: the gateway's own configuration path.
fs::path vm_config_path();

// Reads the configuration, waits 2 s, then tries up to 15 times (2 s apart) to connect;
// sends only when the listener on `ipc_port` belongs to `qemu_pid`. Everything it does
// ends in one log line. Blocks the calling task.
void send_vm_config(uint16_t ipc_port, uint32_t qemu_pid, const VmHost& host);

}  // namespace kestrun::sandbox

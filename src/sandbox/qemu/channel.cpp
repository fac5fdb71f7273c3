/*
 * Delivers the gateway configuration to the guest through QEMU's loopback port. send_vm_config
 * reads and wraps the file once, then loops: listener_on decides whether the port belongs to the
 * expected process, and only then is the message sent. Failures go to the debug log, since nothing
 * is returned to the caller.
 */
#include "sandbox/qemu/channel.h"

#include <algorithm>
#include <fmt/format.h>

#include "config/state_dir.h"
#include "platform/files.h"
#include "platform/port_owners.h"
#include "platform/vm_host.h"
#include "shell/logs.h"

namespace kestrun::sandbox {

namespace {

constexpr int kAttempts = 15;
constexpr std::chrono::milliseconds kPause{2000};

enum class Listener { None, Qemu, Other };

// Who listens on the port now; a listener that is not the QEMU process gets nothing.
Listener listener_on(uint16_t port, uint32_t pid) {
    auto owners = platform::listening_owners(port);
    if (!owners || owners->empty()) {
        // Another user's listener is not in the table of our processes: it answers anyway.
        return platform::loopback_port_answers(port, std::chrono::milliseconds(1000)) ? Listener::Other : Listener::None;
    }
    const bool qemu = std::ranges::find(*owners, static_cast<platform::ProcessId>(pid)) != owners->end();
    return qemu ? Listener::Qemu : Listener::Other;
}

}  // namespace

// Escaping turns line feeds inside the configuration into \n, so the one added here is the only
// raw line feed and marks the end of the message. dump throws on text that is not UTF-8, which
// send_vm_config catches.
std::string vm_config_message(std::string_view config_text) {
    ordered_json message;
    message["data"] = std::string(config_text);
    message["type"] = "config";
    return message.dump() + "\n";
}

fs::path vm_config_path() {
    if (auto path = config::gateway_config_path()) return *path;
    return vm_state_dir() / "drumvale.json";
}

void send_vm_config(uint16_t ipc_port, uint32_t qemu_pid, const VmHost& host) {
    auto text = platform::read_file(vm_config_path());
    if (!text) {
        qemu_debug_log(fmt::format("IPC: Cannot read config: {}", text.error()));
        return;
    }
    std::string message;
    try {
        message = vm_config_message(*text);
    } catch (const json::exception&) {  // not UTF-8: unreadable as text
        qemu_debug_log("IPC: Cannot read config: stream did not contain valid UTF-8");
        return;
    }
    host.sleep(kPause);
    // The pauses after 15 attempts add up to the 30 s named in the last log line; the pause before
    // the loop comes on top.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const auto listener = listener_on(ipc_port, qemu_pid);
        // Ends at once instead of retrying, so the configuration never goes to a listener not
        // known to be QEMU.
        if (listener == Listener::Other) {
            qemu_debug_log(fmt::format("IPC: Port {} is not held by QEMU PID {}, config not sent", ipc_port, qemu_pid));
            return;
        }
        if (listener == Listener::Qemu) {
            auto sent = platform::send_to_loopback(ipc_port, message);
            if (sent.outcome == platform::SendOutcome::Sent) {
                qemu_debug_log(fmt::format("IPC: Config sent ({} bytes) on attempt {}", message.size(), attempt));
                return;
            }
            if (sent.outcome == platform::SendOutcome::WriteFailed) {
                qemu_debug_log(fmt::format("IPC: Write failed: {}", sent.error));
                return;
            }
        }
        // Reached when nobody listens yet, or when the send ended in neither Sent nor WriteFailed;
        // just these cases are tried again.
        host.sleep(kPause);
    }
    qemu_debug_log("IPC: Could not connect to QEMU chardev after 30s");
}

}  // namespace kestrun::sandbox

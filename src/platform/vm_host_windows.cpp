/*
 * Answers the sandbox's questions about a Windows host through Win32, Winsock and PowerShell. The
 * facts name no device for the accelerator, so its state comes from a child process whose output
 * is read. Both port functions have Winsock made ready before their first socket call, and report
 * errors by Winsock's own code instead of errno.
 */
#include "base/ascii.h"
#include "platform/vm_host.h"

#include <string>

#include <winsock2.h>
#include <windows.h>

#include "platform/process.h"
#include "platform/windows/system.h"
#include "platform/windows/winsock.h"

namespace kestrun::platform {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return address;
}

// To be called straight after the failed call, since a later Winsock call on the same thread can
// replace the code. In the returns below the text is built before the socket's owner is destroyed.
std::string socket_error() { return windows::error_text(static_cast<DWORD>(::WSAGetLastError())); }

}  // namespace

bool device_opens_read_write(const std::filesystem::path& device) {
    // OPEN_EXISTING makes a missing path fail instead of creating a file there, and the sharing
    // flags let the open succeed beside another reader or writer.
    windows::UniqueHandle opened(::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    return static_cast<bool>(opened);
}

const QemuHostFacts& qemu_host_facts() {
    static const QemuHostFacts facts{QemuSource::PrivateDownload, {"whpx", {}}, "qemu-system-x86_64.exe"};
    return facts;
}

// The Windows Hypervisor Platform feature, asked of PowerShell; anything but "true" is no.
bool hardware_accelerator_usable(const HardwareAccelerator& accelerator) {
    // The facts above leave the device empty, so they lead to the query; a caller who fills in a
    // path gets the open test instead.
    if (!accelerator.device.empty()) return device_opens_read_write(accelerator.device);
    Command query;
    query.program = "powershell";
    query.args = {"-NoProfile", "-Command",
                  "(Get-WindowsOptionalFeature -Online -FeatureName HypervisorPlatform).State -eq 'Enabled'"};
    query.err = Stream::Null;
    auto child = spawn(query);
    if (!child) return false;
    auto captured = child->wait_captured();
    if (!captured || !captured->status.success()) return false;
    std::string out = captured->out;
    while (!out.empty() && ascii_is_space(out.back())) out.pop_back();
    while (!out.empty() && ascii_is_space(out.front())) out.erase(out.begin());
    // PowerShell writes a boolean as "True" or "False" and a line break. "True\r\n" is trimmed to
    // four characters and lowered to "true"; "False" has five and is out by its length.
    if (out.size() != 4) return false;
    for (auto& c : out) c = ascii_lower_char(c);
    return out == "true";
}

Result<uint16_t> free_loopback_port() {
    if (!windows::winsock_ready()) return fail(socket_error());
    windows::OwnedSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket) return fail(socket_error());
    // Port 0 asks the system to choose; getsockname below writes the chosen port into `address`.
    auto address = loopback(0);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(socket_error());
    int length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(socket_error());
    return ::ntohs(address.sin_port);
}

LoopbackSend send_to_loopback(uint16_t port, std::string_view bytes) {
    if (!windows::winsock_ready()) return {SendOutcome::ConnectFailed, socket_error()};
    windows::OwnedSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket) return {SendOutcome::ConnectFailed, socket_error()};
    auto address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {SendOutcome::ConnectFailed, socket_error()};
    while (!bytes.empty()) {
        // Winsock takes the length as an int, so a piece is held to 1 MiB and the cast cannot
        // overflow. 2.5 MiB needs at least three calls: 1, 1 and 0.5.
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
        const int n = ::send(socket.get(), bytes.data(), chunk, 0);
        if (n == SOCKET_ERROR) return {SendOutcome::WriteFailed, socket_error()};
        // Advances by what was taken, which can be less than `chunk`.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {SendOutcome::Sent, {}};
}

}  // namespace kestrun::platform

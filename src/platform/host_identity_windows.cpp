#include "platform/host_identity.h"

#include "platform/windows/system.h"

namespace kestrun::platform {

std::optional<std::string> host_name() {
    // The DNS host name is the name without the domain part.
    DWORD length = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length);
    if (length == 0) return std::nullopt;
    std::wstring buffer(length, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &length)) return std::nullopt;
    buffer.resize(length);
    std::string name = windows::to_utf8(buffer);
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace kestrun::platform

/*
 * Asks the system for the host name and cuts it at the first dot; a failed call or an empty result
 * gives nothing.
 */
#include "platform/host_identity.h"

#include <unistd.h>

namespace kestrun::platform {

std::optional<std::string> host_name() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    std::string name(buffer);
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace kestrun::platform

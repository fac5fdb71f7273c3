#pragma once
// What names this computer to the user.
#include <optional>
#include <string>

namespace kestrun::platform {

// The computer's host name without the domain part.
std::optional<std::string> host_name();

}  // namespace kestrun::platform

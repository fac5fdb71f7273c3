#pragma once
// Header fields of an HTTP message, shared by the client and the loopback server.

#include <string>
#include <utility>
#include <vector>

namespace kestrun::platform {

// Header fields in order, as sent or as received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

}  // namespace kestrun::platform

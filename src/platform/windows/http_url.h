#pragma once
// The parts of an absolute http(s) URL that the WinHTTP client needs.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrun::platform::windows {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // as written, IPv6 without brackets
    uint16_t port = 0;   // the scheme's own when none is written
    std::string target;  // path and query, "/" at least; no fragment
};

// Nothing for a text that is no absolute URL with a host, or whose port is not a number
// from 1 to 65535.
std::optional<UrlParts> split_url(const std::string& url);

}  // namespace kestrun::platform::windows

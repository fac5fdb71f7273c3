#pragma once
// The origin the window's pages have (served from the private scheme kestrun-ui://app/).
// The host serves them under it; the gateway's configuration lets it in.
#include <string_view>

namespace kestrun {

inline constexpr std::string_view kPageOrigin = "kestrun-ui://app";

}  // namespace kestrun

#pragma once
// The lines the token steps of the ensure pass write to standard error ("[Gateway] ...").
// They never hold the service token or the gateway token.
#include <string_view>

namespace kestrun::config {

// Writes `line` and a line break to standard error.
void report_line(std::string_view line);

// "[Gateway] Failed to write config: {}" with the store's error.
void report_write_failure(std::string_view error);

}  // namespace kestrun::config

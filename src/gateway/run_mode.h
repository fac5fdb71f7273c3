#pragma once
// How the gateway runs: native, container or sandbox. The mode lives only in the file
// ".panel-run-mode" of the container configuration folder; every reader reads it afresh.
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::gateway {

enum class RunMode { Native, Container, Sandbox };

inline constexpr const char* kRunModeFileName = ".panel-run-mode";

std::string_view run_mode_text(RunMode mode);

// Exactly "native", "container" or "sandbox"; else the reader's error
// "unknown variant `x`, expected one of `native`, `container`, `sandbox`".
Result<RunMode> parse_run_mode(const json& value);

// The JSON string of the mode's text.
json serialize_run_mode(RunMode mode);

// Missing file: native. Unreadable: "Failed to read run mode: {}". The text is trimmed of
// Unicode white space; exactly "sandbox" or "container" count, everything else is native.
Result<RunMode> read_run_mode();

// Creates the folder (failure ignored) and replaces the file with the bare word.
// "Failed to write run mode: {}".
Status write_run_mode(RunMode mode);

}  // namespace kestrun::gateway

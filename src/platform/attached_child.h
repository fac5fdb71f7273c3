#pragma once
// A child that shares everything with us: standard streams, environment, working folder
// and process group (so a terminal's Ctrl-C and a terminal's input reach it as they reach
// us). Used by the watchdog for the panel; every other child goes through process.h.
#include <filesystem>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/process.h"

namespace kestrun::platform {

// Starts `program` (a path, never looked up) with `args` and waits without limit for it
// to end. The error is the system's text when it could not be started or waited for.
Result<ExitStatus> run_attached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kestrun::platform

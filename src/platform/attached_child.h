#pragma once
// A child that shares our standard streams, environment and working folder, and leads a
// process group of its own: what it leaves behind when it ends is found by that group
// (proc_scan.h), never by the program it runs. A signal that would end us as a terminal's
// Ctrl-C does (interrupt, quit, hang-up, terminate) is passed on to the child's group while
// it runs; the caller learns which (AttachedExit::passed_on) and ends by it once it has
// done what it must (the watchdog does not start the panel again). Used by the watchdog
// for the panel; every other child goes through process.h.
#include <filesystem>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/process.h"
#include "platform/process_id.h"

namespace kestrun::platform {

struct AttachedExit {
    ExitStatus status;
    // The process group the child led (its id); 0 where the system has none (Windows: the
    // child's own children end with it or leave its job, so nothing of it is left).
    ProcessId group = 0;
    // The child's own id (the watchdog matches it with the launcher of a recorded gateway).
    ProcessId pid = 0;
    // The last signal that would have ended us which came while the child ran and was
    // passed on to it; 0: none.
    int passed_on = 0;
};

// Starts `program` (a path, never looked up) with `args` and waits without limit for it
// to end. The error is the system's text when it could not be started or waited for.
Result<AttachedExit> run_attached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kestrun::platform

#pragma once
// How a child starts on Linux, for process_linux.cpp only: what the child does between
// fork and exec, prepared in the parent, and the two roads that carry it out.
//
// posix_spawn is the usual road (the kernel's vfork: no copy of our memory). It cannot
// set a resource limit or a parent-death signal in the child, so such a child takes the
// other road: fork, then in the child only system calls (no allocation, no lock: another of our
// threads may hold malloc's) until exec. Both roads take the same steps.
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <vector>

#include "base/outcome.h"

namespace kestrun::platform {

// One descriptor the child sets up before it runs the program.
struct FdStep {
    enum class Kind { Open, Dup } kind = Kind::Open;
    int fd = -1;                  // the descriptor set
    const char* path = nullptr;   // Open: the file, its flags and its mode
    int flags = 0;
    mode_t mode = 0;
    int from = -1;                // Dup: the descriptor copied
};

struct LaunchSteps {
    std::vector<FdStep> descriptors;  // in order; every other descriptor (from 3 on) is closed
    const char* cwd = nullptr;
    bool own_session = false;  // a session of its own, else a process group of its own
    std::optional<rlimit> address_space;  // RLIMIT_AS, soft and hard: takes the fork road
    // Set: our process id; the child is killed when the thread that started it (whose
    // wait keeps it alive) or the whole process ends. Takes the fork road.
    pid_t ends_with = 0;
};

// Starts `path` with the steps; the child's id, or the system's text of the step or the
// exec that failed ("No such file or directory (os error 2)"). argv and envp end in null.
Result<pid_t> launch(const char* path, const LaunchSteps& steps, char* const* argv, char* const* envp);

}  // namespace kestrun::platform

#pragma once
// Child processes. Every child starts without a terminal of its own, with standard input
// on /dev/null and in a process group of its own, so that killing the group ends the
// whole tree (npm and the programs it starts, say). The gateway starts in a session of
// its own so that it outlives the panel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "platform/process_id.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

enum class Stream { Pipe, Null, Inherit };

struct Command {
    std::string program;  // a path, or a bare name looked up on the search path
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // set on top of our own environment
    std::optional<fs::path> cwd;
    Stream out = Stream::Pipe;
    Stream err = Stream::Pipe;
    std::optional<fs::path> log_file;  // when set, stdout and stderr are appended to it
    bool detached = false;             // own session: survives the panel
    // The most memory the child may take (its address space on Linux, RLIMIT_AS set in the
    // child before it runs the program; its committed memory on Windows, the job's
    // per-process limit). Programs it starts inherit the limit, each for itself.
    std::optional<uint64_t> memory_limit_bytes;
    // The child is killed when the panel ends, however it ends (a kill included), as a
    // non-detached child's job ends it on Windows. On Linux only the child itself: end its
    // process group for the programs it starts.
    bool ends_with_panel = false;

    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& set_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // The value the child will see for `name` (our own environment unless overridden).
    std::optional<std::string> env_value(const std::string& name) const;
};

// How a child ended.
struct ExitStatus {
    std::optional<int> code;  // set when the child exited
    int signal = 0;           // set when a signal ended it
    // The child ran under a memory limit and ended the way a program ends when an
    // allocation fails: aborted, faulted on the null it got, or ended by the system.
    bool over_memory_limit = false;
    bool success() const { return code == 0; }
    // "exit code: N" or "signal: N".
    std::string describe() const;
};

struct Captured {
    ExitStatus status;
    std::string out;  // raw bytes
    std::string err;
    // A stream passed its cap (CaptureCap): it holds its first cap bytes, nothing more was
    // read, and the child still runs (`status` says nothing): kill it or wait for it.
    bool cut = false;
};

// How much of each stream wait_captured takes; zero takes everything. A tool that prints
// without end then costs the cap, not the memory it could fill.
struct CaptureCap {
    size_t out = 0;
    size_t err = 0;
};

class Child {
public:
    Child();  // no child: pid() is -1
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();  // closes our pipe ends; never waits (a detached child keeps running)

    // -1 once the child has been waited for.
    ProcessId pid() const;

    // Reads both pipes to their ends and waits for the exit. With a deadline, gives up
    // when it passes and answers nothing; the child is then still running. With a cap,
    // stops reading as soon as a stream passes it and answers what it has, `cut` set.
    std::optional<Captured> wait_captured(std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                          CaptureCap cap = {});

    // Waits up to `limit` (zero: only looks) for the exit without reading the pipes:
    // the status once the child has ended, nothing while it still runs. The error is the
    // system's text when the child cannot be waited for.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

    // Waits for the exit without reading (for children whose output is not piped).
    ExitStatus wait();

    // Kills the child's process group and reaps the child.
    void kill_tree();

private:
    struct State;  // the system's handles of the child
    explicit Child(std::unique_ptr<State> state);
    friend Result<Child> spawn(const Command& command);
    std::unique_ptr<State> state_;
};

// Starts the command. The error is the operating system's text, e.g.
// "No such file or directory (os error 2)".
Result<Child> spawn(const Command& command);

// Finds a bare program name on a search path (its folders between the system's
// separators); a name with a "/" is returned as it is.
std::optional<fs::path> find_program(const std::string& program, const std::string& search_path);

// The character between a search path's folders: ':' here, ';' on Windows.
char search_path_separator();
// The folders of a search path in order, empty entries left out.
std::vector<std::string> search_path_folders(std::string_view search_path);
// `first` ahead of the folders of `rest`; without `rest` (or with an empty one) `first`
// alone, never an empty entry, which would put the current folder on the search path.
std::string search_path_with(const std::string& first, const std::optional<std::string>& rest);

// SIGKILL to a whole process group.
void kill_process_group(ProcessId group);

// What the process started ends with it. spawn() remembers the process group of every
// child that is not detached until it has been waited for (a child whose Child went without
// a wait stays remembered: until reaped its id is not given to another process);
// kill_started_children kills each remembered group, at the process's normal exit and
// when a signal ends the panel (stop_signals.h). Safe in a signal handler. On Windows a
// non-detached child's job ends it with the process, and nothing is remembered.
void remember_started_child(ProcessId group);
void forget_started_child(ProcessId group);
void kill_started_children();

// Keeps the remembered groups in `file` as well (a private file, written as they change),
// for a watchdog that outlives this process: after a kill no handler of ours runs, and the
// watchdog ends those groups instead (read_started_children). Called once, before any
// child starts. Nothing is written where nothing is remembered (Windows).
void keep_started_children_in(const fs::path& file);
// The process groups such a file names as still remembered; none when it is missing or
// unreadable.
std::vector<ProcessId> read_started_children(const fs::path& file);

// Text of an errno value in the form callers show: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace kestrun::platform

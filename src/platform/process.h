#pragma once
// Child processes. Every child starts without a terminal of its own, with standard input
// on /dev/null and in a process group of its own, so that killing the group ends the
// whole tree (npm and the programs it starts, say). The gateway starts in a session of
// its own so that it outlives the panel.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/outcome.h"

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
    bool success() const { return code == 0; }
    // "exit code: N" or "signal: N".
    std::string describe() const;
    // The status word waitpid() gives, decoded.
    static ExitStatus from_wait_status(int status);
};

struct Captured {
    ExitStatus status;
    std::string out;  // raw bytes
    std::string err;
};

class Child {
public:
    Child() = default;
    Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();  // closes our pipe ends; never waits (a detached child keeps running)

    pid_t pid() const { return pid_; }

    // Reads both pipes to their ends and waits for the exit. With a deadline, gives up
    // when it passes and answers nothing; the child is then still running.
    std::optional<Captured> wait_captured(std::optional<std::chrono::steady_clock::time_point> deadline = {});

    // Waits for the exit without reading (for children whose output is not piped).
    ExitStatus wait();

    // Kills the child's process group and reaps the child.
    void kill_tree();

private:
    void close_pipes();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// Starts the command. The error is the operating system's text, e.g.
// "No such file or directory (os error 2)".
Result<Child> spawn(const Command& command);

// Finds a bare program name on a search path (":"-separated); a name with a "/" is
// returned as it is.
std::optional<fs::path> find_program(const std::string& program, const std::string& search_path);

// SIGKILL to a whole process group.
void kill_process_group(pid_t pgid);

// Text of an errno value in the form callers show: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace kestrun::platform

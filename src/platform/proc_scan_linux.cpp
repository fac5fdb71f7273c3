#include "platform/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "platform/port_owners.h"

namespace kestrun::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<fs::path> executable_of(pid_t pid) {
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// The real user id from /proc/<pid>/status ("Uid:\treal\teffective\tsaved\tfs").
std::optional<uid_t> real_uid_of(pid_t pid) {
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        const char* p = line.c_str() + 4;
        while (*p == '\t' || *p == ' ') ++p;
        uid_t uid = 0;
        auto [end, ec] = std::from_chars(p, line.c_str() + line.size(), uid);
        if (ec != std::errc() || end == p) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<pid_t> parse_pid(const char* name) {
    pid_t pid = 0;
    const char* end = name + std::char_traits<char>::length(name);
    auto [stop, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || stop != end || pid <= 0) return std::nullopt;
    return pid;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_signal_through(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A process handle turns readable when the process ends.
void wait_for_end(int pidfd, std::chrono::milliseconds wait) {
    pollfd ready{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&ready, 1, static_cast<int>(wait.count()));
    } while (rc < 0 && errno == EINTR);
}

}  // namespace

namespace {

// /proc names executables with every link resolved; so must we.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

}  // namespace

ExecutableFilter executable_is(fs::path path) {
    path = resolved(path);
    return [path = std::move(path)](const fs::path& exe) {
        if (exe == path) return true;
        const auto& text = exe.native();
        return text.ends_with(kDeletedSuffix) &&
               std::string_view(text).substr(0, text.size() - kDeletedSuffix.size()) == path.native();
    };
}

namespace {

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string current_boot_id() {
    auto id = read_whole("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// The fields of /proc/<pid>/stat from the third on (proc(5) counts from 1): they follow
// the command name, which may hold blanks and parentheses, after its last ')'.
std::vector<std::string> stat_fields_at(const fs::path& stat) {
    const auto text = read_whole(stat);
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream words(text.substr(close + 1));
    for (std::string word; words >> word;) fields.push_back(std::move(word));
    return fields;
}

std::vector<std::string> stat_fields(pid_t pid) {
    return stat_fields_at(fs::path("/proc") / std::to_string(pid) / "stat");
}

bool ended(const std::vector<std::string>& fields) { return fields.empty() || fields[0] == "Z" || fields[0] == "X"; }

// A process that was killed or exited with a status other than 0: its leader ended with
// the process's status (field 52, the waitpid status), and the other threads only follow.
// An exit with 0 leaves the same 0 there as a first thread that ended alone and where the
// system does not show the field: such a process is told by its threads (no_thread_goes_on).
bool ended_with_its_process(const std::vector<std::string>& leader) {
    constexpr size_t kExitCode = 52 - 3;
    return leader.size() > kExitCode && leader[kExitCode] != "0";
}

// A leader already shown as ended still runs while another of its threads does: after an
// exit the threads end one by one, and the last one closes the files and sockets.
bool some_thread_runs(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        if (!ended(stat_fields_at(task.path() / "stat"))) return true;
    }
    return false;
}

// Whether a thread's status file shows SIGKILL pending, for it or for its process (the
// masks "SigPnd:" and "ShdPnd:", in hexadecimal; SIGKILL is bit 9, counted from 1).
bool kill_pending(const fs::path& status) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
        const char* p = line.c_str() + 7;
        while (*p == '\t' || *p == ' ') ++p;
        unsigned long long mask = 0;
        (void)std::from_chars(p, line.c_str() + line.size(), mask, 16);
        if (mask & (1ULL << (SIGKILL - 1))) return true;
    }
    return false;
}

// A thread that ended, or that is on its way out and runs none of the program's code again:
// the system marks it in its flags (field 9; proc(5) points to the kernel's PF_ names):
// PF_EXITING once it is ending, PF_SIGNALED once a fatal signal took it (the other threads
// of a process that exited, whatever its status, die by the kill the exit sends them; the
// mark comes before a tracer may hold the thread at its end), and PF_POSTCOREDUMP (Linux
// 5.16 on) once it is past the core dump in its end (the thread that asked for the exit,
// held there by a tracer); or a SIGKILL is pending for it (sent, not yet taken).
bool thread_ends(const fs::path& task) {
    constexpr unsigned long long kExiting = 0x4, kPostCoreDump = 0x8, kSignaled = 0x400;
    const auto fields = stat_fields_at(task / "stat");
    if (ended(fields)) return true;
    unsigned long long flags = 0;
    if (fields.size() > 9 - 3) {
        const auto& field = fields[9 - 3];
        (void)std::from_chars(field.data(), field.data() + field.size(), flags);
    }
    return (flags & (kExiting | kPostCoreDump | kSignaled)) != 0 || kill_pending(task / "status");
}

// No thread of the process, its leader among them, runs the program's code again: each has
// ended or is ending. A first thread that ended alone leaves the others running: not so.
bool no_thread_goes_on(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        if (!thread_ends(task.path())) return false;
    }
    return true;
}

std::optional<unsigned long long> number_in(const std::vector<std::string>& fields, int index) {
    if (index < 3 || static_cast<size_t>(index - 3) >= fields.size()) return std::nullopt;
    const auto& field = fields[index - 3];
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// The fields of a live process of this user: none when it is gone, not ours, or has
// ended, every thread of it, and waits to be reaped (a zombie, which runs no more).
std::optional<std::vector<std::string>> live_fields_of(pid_t pid) {
    if (real_uid_of(pid) != getuid()) return std::nullopt;
    auto fields = stat_fields(pid);
    if (fields.empty() || (ended(fields) && !some_thread_runs(pid))) return std::nullopt;
    return fields;
}

// A live process of this user in `group` (field 5).
bool is_ours_in_group(pid_t pid, ProcessId group) {
    const auto fields = live_fields_of(pid);
    return fields && number_in(*fields, 5) == static_cast<unsigned long long>(group);
}

}  // namespace

std::optional<ProcessRun> process_run(ProcessId id) {
    if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return std::nullopt;
    const auto fields = live_fields_of(static_cast<pid_t>(id));
    if (!fields) return std::nullopt;
    auto ticks = number_in(*fields, 22);
    if (!ticks) return std::nullopt;
    return ProcessRun{id, *ticks, current_boot_id()};
}

bool process_is_over(ProcessId id) {
    if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return true;
    const auto pid = static_cast<pid_t>(id);
    const auto fields = stat_fields(pid);
    return fields.empty() || (ended(fields) && ended_with_its_process(fields)) || no_thread_goes_on(pid);
}

std::optional<std::vector<std::string>> process_command_line(ProcessId id) {
    if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return std::nullopt;
    std::ifstream in(fs::path("/proc") / std::to_string(id) / "cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

std::optional<fs::path> process_executable(ProcessId id) {
    if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return executable_of(static_cast<pid_t>(id));
}

bool kill_process_run(const ProcessRun& run) {
    if (run.pid <= 1 || run.pid > std::numeric_limits<pid_t>::max()) return false;
    if (process_run(run.pid) != run) return false;
    // The tree is collected before anything is signalled, so children are found through
    // their parent before a reaped leader would orphan them.
    return kill_process_tree(run.pid).has_value();
}

std::vector<ProcessId> find_group_processes(ProcessId group) {
    std::vector<ProcessId> found;
    if (group <= 1 || group > std::numeric_limits<pid_t>::max()) return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        auto pid = parse_pid(entry->d_name);
        if (pid && is_ours_in_group(*pid, group)) found.push_back(*pid);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

bool kill_group_process(ProcessId id, ProcessId group, std::chrono::milliseconds wait) {
    if (id <= 1 || id > std::numeric_limits<pid_t>::max() || group <= 1) return false;
    const auto pid = static_cast<pid_t>(id);
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        if (errno != ENOSYS) return false;
        return is_ours_in_group(pid, group) && ::kill(pid, SIGKILL) == 0;
    }
    // The handle pins the process: what we check now is what we signal.
    const bool killed = is_ours_in_group(pid, group) && send_signal_through(pidfd, SIGKILL) == 0;
    if (killed) wait_for_end(pidfd, wait);
    ::close(pidfd);
    return killed;
}

}  // namespace kestrun::platform

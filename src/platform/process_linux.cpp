#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>

#include "platform/linux/process_launch.h"
#include "platform/task_pool.h"
#include "platform/wait_status_linux.h"

extern char** environ;

namespace kestrun::platform {

std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

ProcessId current_process_id() { return ::getpid(); }

bool running_as_superuser() { return ::geteuid() == 0; }

bool process_exists(ProcessId pid) {
    if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

ExitStatus exit_status_from_wait(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

struct Child::State {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    bool memory_limited = false;
    std::string out;
    std::string err;

    State(pid_t id, int out_read, int err_read, bool limited)
        : pid(id), out_fd(out_read), err_fd(err_read), memory_limited(limited) {}
    ~State() { close_pipes(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The child has been waited for: its id may go to another process from now on.
    void reaped() {
        forget_started_child(pid);
        pid = -1;
    }

    void close_pipes() {
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
        out_fd = err_fd = -1;
    }

    // How a program ends when an allocation fails under its limit: it aborts (the C++
    // runtime on std::bad_alloc, "Out of memory" in C libraries), touches the null it got,
    // or the kernel's out-of-memory killer ends it.
    ExitStatus ended(ExitStatus status) const {
        const int s = status.signal;
        status.over_memory_limit = memory_limited && (s == SIGABRT || s == SIGSEGV || s == SIGBUS || s == SIGKILL);
        return status;
    }
};

namespace {

// A capped stream that passes this size gets room for its whole cap at once.
constexpr size_t kWholeRoomFrom = 1 << 20;

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitStatus wait_for_pid(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ExitStatus{.code = std::nullopt, .signal = 0};
    return exit_status_from_wait(status);
}

// Waits until the process can be reaped, at most until `deadline`, without reaping it.
// A process handle makes this one wait; kernels without them get short naps.
void wait_until_ended(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 2) * 1000));
        return;
    }
    pollfd ended{pidfd, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    ::close(pidfd);
}

// Reaps `pid` once it has ended, looking until `deadline` passes: its status, nothing
// while it still runs, or the errno of a failed wait.
std::expected<std::optional<ExitStatus>, int> reap_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return exit_status_from_wait(status);
        if (r < 0 && errno != EINTR) return std::unexpected(errno);
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
        if (r == 0) wait_until_ended(pid, deadline);
    }
}

// Environment block: ours, with the command's variables replacing or adding entries.
std::vector<std::string> build_environment(const Command& command) {
    std::map<std::string, std::string> merged;
    std::vector<std::string> order;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        auto name = entry.substr(0, eq);
        if (merged.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
    }
    for (const auto& [name, value] : command.env) {
        if (!merged.contains(name)) order.push_back(name);
        merged[name] = value;
    }
    std::vector<std::string> block;
    block.reserve(order.size());
    for (const auto& name : order) block.push_back(name + "=" + merged[name]);
    return block;
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

}  // namespace

char search_path_separator() { return ':'; }

std::optional<fs::path> find_program(const std::string& program, const std::string& search_path) {
    if (program.find('/') != std::string::npos) return fs::path(program);
    // An empty entry would mean the current folder; the folders never include one.
    for (const auto& dir : search_path_folders(search_path)) {
        fs::path candidate = fs::path(dir) / program;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<Child> spawn(const Command& command) {
    if (command.program.empty()) return fail(os_error_text(ENOENT));
    auto resolved = find_program(command.program, command.env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
    if (!resolved) return fail(os_error_text(ENOENT));

    Pipe out, err;
    auto make_pipe = [](Pipe& p) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        p.read = fds[0];
        p.write = fds[1];
        return true;
    };
    const bool to_log = command.log_file.has_value();
    if (!to_log && command.out == Stream::Pipe && !make_pipe(out)) return fail(os_error_text(errno));
    if (!to_log && command.err == Stream::Pipe && !make_pipe(err)) return fail(os_error_text(errno));

    // The child gets its three standard streams and nothing else: no socket, pipe or file
    // of ours (those a library opened without close-on-exec included) outlives us in it.
    LaunchSteps steps;
    steps.descriptors.push_back({.kind = FdStep::Kind::Open, .fd = 0, .path = "/dev/null", .flags = O_RDONLY});
    auto route = [&](int fd, Stream mode, const Pipe& pipe) {
        if (mode == Stream::Pipe) {
            steps.descriptors.push_back({.kind = FdStep::Kind::Dup, .fd = fd, .from = pipe.write});
        } else if (mode == Stream::Null) {
            steps.descriptors.push_back({.kind = FdStep::Kind::Open, .fd = fd, .path = "/dev/null", .flags = O_WRONLY});
        }
    };
    if (to_log) {
        steps.descriptors.push_back({.kind = FdStep::Kind::Open,
                                     .fd = 1,
                                     .path = command.log_file->c_str(),
                                     .flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW,
                                     .mode = 0600});
        steps.descriptors.push_back({.kind = FdStep::Kind::Dup, .fd = 2, .from = 1});
    } else {
        route(1, command.out, out);
        route(2, command.err, err);
    }
    if (command.cwd) steps.cwd = command.cwd->c_str();
    steps.own_session = command.detached;
    if (command.ends_with_panel && !command.detached) steps.ends_with = ::getpid();
    if (command.memory_limit_bytes) {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);  // a hard limit of ours already lower stays
        const auto wanted = static_cast<rlim_t>(*command.memory_limit_bytes);
        if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_max = wanted;
        limit.rlim_cur = limit.rlim_max;
        steps.address_space = limit;
    }

    auto environment = build_environment(command);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage;
    argv_storage.push_back(command.program);
    argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = TRY(launch(resolved->c_str(), steps, argv.data(), envp.data()));
    if (!command.detached) remember_started_child(pid);  // it leads its group
    Child child(std::make_unique<Child::State>(pid, out.read, err.read, steps.address_space.has_value()));
    out.read = -1;
    err.read = -1;
    return child;
}

Child::Child() = default;
Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

ProcessId Child::pid() const { return state_ ? state_->pid : -1; }

std::optional<Captured> Child::wait_captured(std::optional<std::chrono::steady_clock::time_point> deadline,
                                            CaptureCap cap) {
    if (!state_) return Captured{};
    BlockingSection blocking;
    auto& s = *state_;
    char buffer[65536];
    while (s.out_fd >= 0 || s.err_fd >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (s.out_fd >= 0) fds[n++] = {s.out_fd, POLLIN, 0};
        if (s.err_fd >= 0) fds[n++] = {s.err_fd, POLLIN, 0};
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        const int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            s.close_pipes();
            break;
        }
        if (ready == 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == s.out_fd;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                auto& sink = is_out ? s.out : s.err;
                const size_t limit = is_out ? cap.out : cap.err;
                // A large capped stream gets its whole room at once rather than by doublings.
                if (limit > kWholeRoomFrom && sink.size() + static_cast<size_t>(got) > kWholeRoomFrom && sink.capacity() < limit + sizeof buffer)
                    sink.reserve(limit + sizeof buffer);
                sink.append(buffer, static_cast<size_t>(got));
                if (limit != 0 && sink.size() > limit) {
                    sink.resize(limit);
                    return Captured{ExitStatus{}, std::move(s.out), std::move(s.err), true};
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                (is_out ? s.out_fd : s.err_fd) = -1;
            }
        }
    }
    // Both pipes are closed; the child has normally exited. Waiting without a deadline is
    // only unbounded for a child that closed its output and keeps running.
    if (deadline && s.pid > 0) {
        auto reaped = reap_until(s.pid, *deadline);
        if (reaped && !*reaped) return std::nullopt;
        if (reaped) {
            s.reaped();
            return Captured{s.ended(**reaped), std::move(s.out), std::move(s.err)};
        }
    }
    auto status = s.pid > 0 ? s.ended(wait_for_pid(s.pid)) : ExitStatus{};
    if (s.pid > 0) s.reaped();
    return Captured{status, std::move(s.out), std::move(s.err)};
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    if (!state_ || state_->pid <= 0) return fail(os_error_text(ECHILD));
    std::optional<BlockingSection> blocking;
    if (limit.count() > 0) blocking.emplace();
    auto reaped = reap_until(state_->pid, std::chrono::steady_clock::now() + limit);
    if (!reaped) return fail(os_error_text(reaped.error()));
    if (!*reaped) return std::optional<ExitStatus>();
    state_->reaped();
    return state_->ended(**reaped);
}

ExitStatus Child::wait() {
    // No child (or one already waited for): nothing to wait for. Waiting on id -1 would
    // take the status of whichever other child of ours ends next.
    if (!state_ || state_->pid <= 0) return ExitStatus{};
    BlockingSection blocking;
    state_->close_pipes();
    auto status = state_->ended(wait_for_pid(state_->pid));
    state_->reaped();
    return status;
}

void Child::kill_tree() {
    if (!state_ || state_->pid <= 0) return;
    kill_process_group(state_->pid);
    state_->close_pipes();
    wait_for_pid(state_->pid);
    state_->reaped();
}

void kill_process_group(ProcessId group) {
    if (group > 1) ::kill(static_cast<pid_t>(-group), SIGKILL);
}

}  // namespace kestrun::platform

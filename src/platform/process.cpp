#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>

#include "platform/task_pool.h"

extern char** environ;

namespace kestrun::platform {

std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::optional<std::string> Command::env_value(const std::string& name) const {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

std::string ExitStatus::describe() const {
    if (code) return fmt::format("exit code: {}", *code);
    return fmt::format("signal: {}", signal);
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

namespace {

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
    return ExitStatus::from_wait_status(status);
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

std::optional<fs::path> find_program(const std::string& program, const std::string& search_path) {
    if (program.find('/') != std::string::npos) return fs::path(program);
    size_t start = 0;
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        auto dir = search_path.substr(start, end - start);
        // An empty entry would mean the current folder; it is never searched.
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / program;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto route = [&](int fd, Stream mode, const Pipe& pipe) {
        if (mode == Stream::Pipe) {
            posix_spawn_file_actions_adddup2(&actions, pipe.write, fd);
        } else if (mode == Stream::Null) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        }
    };
    if (to_log) {
        posix_spawn_file_actions_addopen(&actions, 1, command.log_file->c_str(),
                                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        route(1, command.out, out);
        route(2, command.err, err);
    }
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.detached) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attributes, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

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

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(os_error_text(rc));

    Child child(pid, out.read, err.read);
    out.read = -1;
    err.read = -1;
    return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() { close_pipes(); }

void Child::close_pipes() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

std::optional<Captured> Child::wait_captured(std::optional<std::chrono::steady_clock::time_point> deadline) {
    BlockingSection blocking;
    char buffer[65536];
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        const int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            close_pipes();
            break;
        }
        if (ready == 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == out_fd_;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (is_out ? out_ : err_).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
            }
        }
    }
    // Both pipes are closed; the child has normally exited. Waiting without a deadline is
    // only unbounded for a child that closed its output and keeps running.
    if (deadline) {
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return Captured{ExitStatus::from_wait_status(status), std::move(out_), std::move(err_)};
            }
            if (r < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
            ::usleep(2000);
        }
    }
    auto status = pid_ > 0 ? wait_for_pid(pid_) : ExitStatus{};
    pid_ = -1;
    return Captured{status, std::move(out_), std::move(err_)};
}

ExitStatus Child::wait() {
    BlockingSection blocking;
    close_pipes();
    auto status = wait_for_pid(pid_);
    pid_ = -1;
    return status;
}

void Child::kill_tree() {
    if (pid_ <= 0) return;
    kill_process_group(pid_);
    close_pipes();
    wait_for_pid(pid_);
    pid_ = -1;
}

void kill_process_group(pid_t pgid) {
    if (pgid > 1) ::kill(-pgid, SIGKILL);
}

}  // namespace kestrun::platform

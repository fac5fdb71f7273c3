// The two roads a child takes to its program (linux/process_launch.h).
#include "platform/linux/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace kestrun::platform {

namespace {

// Signals a child gets with their default action whatever we do with them (we ignore
// SIGPIPE, say); every other signal we handle goes back to its default at exec anyway.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT};

Result<pid_t> launch_with_posix_spawn(const char* path, const LaunchSteps& steps, char* const* argv,
                                      char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& step : steps.descriptors) {
        if (step.kind == FdStep::Kind::Open) {
            posix_spawn_file_actions_addopen(&actions, step.fd, step.path, step.flags, step.mode);
        } else {
            posix_spawn_file_actions_adddup2(&actions, step.from, step.fd);
        }
    }
    if (steps.cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, steps.cwd);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (steps.own_session) {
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
    for (int s : kDefaultSignals) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path, &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(os_error_text(rc));
    return pid;
}

// --- The forked child: from fork to exec, system calls only. --------------------------

// Tells the parent which errno ended the child's set-up, and ends the child.
[[noreturn]] void give_up(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

void set_descriptor(const FdStep& step, int report) {
    if (step.kind == FdStep::Kind::Dup) {
        // dup2 onto itself would leave the descriptor closing at exec.
        const int done = step.from == step.fd ? ::fcntl(step.fd, F_SETFD, 0) : ::dup2(step.from, step.fd);
        if (done < 0) give_up(report, errno);
        return;
    }
    const int opened = ::open(step.path, step.flags, step.mode);
    if (opened < 0) give_up(report, errno);
    if (opened == step.fd) return;
    if (::dup2(opened, step.fd) < 0) give_up(report, errno);
    ::close(opened);
}

// Closes every descriptor from 3 on but `keep` (the report pipe, which closes at exec).
void close_the_rest(int keep, int highest) {
    const auto mark = static_cast<unsigned>(keep);
    if ((mark == 3 || ::close_range(3, mark - 1, 0) == 0) && ::close_range(mark + 1, ~0U, 0) == 0) return;
    for (int fd = 3; fd <= highest; ++fd)  // kernels before 5.9
        if (fd != keep) ::close(fd);
}

// Signals we handle would run our handler in the child if one came before exec: each
// goes back to its default, then the child takes an empty mask.
void reset_signals(const sigset_t& none) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0) continue;
        bool reset = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        for (int d : kDefaultSignals) reset |= d == s;
        if (reset) ::sigaction(s, &default_action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void become_program(const char* path, const LaunchSteps& steps, char* const* argv, char* const* envp,
                                 int report, int highest, const sigset_t& none) {
    for (const auto& step : steps.descriptors) set_descriptor(step, report);
    if (steps.cwd != nullptr && ::chdir(steps.cwd) != 0) give_up(report, errno);
    if (steps.own_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) give_up(report, errno);
    // A parent already gone before the signal was asked for would never send it.
    if (steps.ends_with != 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(report, errno);
    if (steps.ends_with != 0 && ::getppid() != steps.ends_with) give_up(report, ESRCH);
    if (steps.address_space && ::setrlimit(RLIMIT_AS, &*steps.address_space) != 0) give_up(report, errno);
    close_the_rest(report, highest);
    reset_signals(none);
    ::execve(path, argv, envp);
    give_up(report, errno);
}

Result<pid_t> launch_with_fork(const char* path, const LaunchSteps& steps, char* const* argv, char* const* envp) {
    // The child writes the errno of a failed step here; exec closes it, so reading the
    // end of it means the program runs.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const int highest = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 65536 ? 65535
                                                                                  : static_cast<int>(files.rlim_cur) - 1;
    sigset_t all, saved, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Blocked until the child has put its handlers back (it inherits this mask).
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) become_program(path, steps, argv, envp, report[1], highest, none);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fail(os_error_text(fork_error));
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof error)) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(error));
}

}  // namespace

Result<pid_t> launch(const char* path, const LaunchSteps& steps, char* const* argv, char* const* envp) {
    if (steps.address_space || steps.ends_with != 0) return launch_with_fork(path, steps, argv, envp);
    return launch_with_posix_spawn(path, steps, argv, envp);
}

}  // namespace kestrun::platform

#include "platform/attached_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "platform/wait_status_linux.h"

extern char** environ;

namespace kestrun::platform {

namespace {

// The signals a terminal or a session sends to end its processes.
constexpr int kPassedOn[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// One attached child at a time is waited for per process (the watchdog runs one).
std::atomic<pid_t> child_group{0};
volatile sig_atomic_t received = 0;

void pass_on(int signal) {
    received = signal;
    const pid_t group = child_group.load();
    if (group > 0) ::kill(-group, signal);
}

// Our handlers while the child runs; the previous ones come back with the end of the wait.
class PassingOn {
public:
    PassingOn() {
        received = 0;
        struct sigaction action {};
        action.sa_handler = pass_on;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kPassedOn); ++i) {
            // An ignored signal (nohup's hang-up, a background job's interrupt) stays
            // ignored, for the child too.
            ::sigaction(kPassedOn[i], nullptr, &previous_[i]);
            installed_[i] = previous_[i].sa_handler != SIG_IGN && ::sigaction(kPassedOn[i], &action, nullptr) == 0;
        }
    }
    // A signal that came before the child's group was known reaches it now.
    void child_started(pid_t group) {
        child_group = group;
        if (const int signal = received; signal != 0) ::kill(-group, signal);
    }
    ~PassingOn() {
        child_group = 0;
        for (size_t i = 0; i < std::size(kPassedOn); ++i) {
            if (installed_[i]) ::sigaction(kPassedOn[i], &previous_[i], nullptr);
        }
    }
    PassingOn(const PassingOn&) = delete;
    PassingOn& operator=(const PassingOn&) = delete;

private:
    struct sigaction previous_[std::size(kPassedOn)] {};
    bool installed_[std::size(kPassedOn)] {};
};

}  // namespace

Result<AttachedExit> run_attached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Our standard streams only; no other descriptor of ours reaches the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A process group of its own, led by the child.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = 0;
    int status = 0;
    pid_t waited = -1;
    int wait_error = 0;
    {
        PassingOn passing_on;
        rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        if (rc == 0) {
            passing_on.child_started(pid);
            do {
                waited = ::waitpid(pid, &status, 0);
            } while (waited < 0 && errno == EINTR);
            wait_error = errno;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Read once our handlers are gone: a signal from then on has its usual effect.
    const int passed_on = received;
    // A signal that came while it could not be started: what it would have done to us.
    if (rc != 0 && passed_on != 0) ::raise(passed_on);
    if (rc != 0) return fail(os_error_text(rc));
    if (waited < 0) return fail(os_error_text(wait_error));
    return AttachedExit{exit_status_from_wait(status), pid, pid, passed_on};
}

}  // namespace kestrun::platform

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "platform/stop_roads.h"

namespace kestrun::platform {

static_assert(SIGHUP == kHangUpSignal && SIGINT == kInterruptSignal && SIGQUIT == kQuitSignal &&
              SIGTERM == kTerminateSignal);

namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The quit signal's default action dumps the process's memory, its secrets with it: a
// stop leaves no such file (nor hands it to a crash collector). System calls only: also
// run in a signal handler.
void without_core_dump() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// How many stop signals came; the first two are written to the pipe the signals' thread
// reads, the first for the stop, the second for the forcing.
std::atomic<int> received{0};
// The write end of that pipe (never blocking: a signal handler writes it).
std::atomic<int> wake{-1};

void on_stop_signal(int signal) {
    const int saved = errno;
    const int seen = received.fetch_add(1);
    // A later one: what the process started ends at once, whatever follows.
    if (seen > 0) kill_started_children();
    if (seen < 2) {
        const auto number = static_cast<unsigned char>(signal);
        (void)!::write(wake.load(), &number, 1);
    }
    errno = saved;
}

// The next signal's number from the pipe; 0 when it cannot be read.
int next_signal(int read_end) {
    unsigned char number = 0;
    ssize_t got;
    do {
        got = ::read(read_end, &number, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? number : 0;
}

// Until the end claimed by the other road comes.
[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

// Reads the signals the handler passes on: the first starts the stop on a thread of its
// own, the second forces the end from here.
void follow_signals(int read_end, std::function<void(int)> on_stop, std::function<void(int)> on_force) {
    const int first = next_signal(read_end);
    if (first == 0) return;
    std::thread([first, on_stop = std::move(on_stop)] {
        on_stop(first);
        if (!claim_stop_end(StopRoad::Stop)) wait_for_the_end();
        end_by_signal(first);
    }).detach();
    const int second = next_signal(read_end);
    if (second == 0 || !force_stop(on_force, second)) return;
    end_by_signal(second);
}

}  // namespace

void catch_stop_signals(std::function<void(int)> on_stop, std::function<void(int)> on_force) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // the signals keep their default: they end us
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wake = fds[1];
    std::thread(follow_signals, fds[0], std::move(on_stop), std::move(on_force)).detach();

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : kStopSignals) sigaddset(&action.sa_mask, s);  // one handler at a time
    for (int s : kStopSignals) {
        struct sigaction previous {};
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

void await_stop_by_signal() {
    while (received.load() > 0) ::pause();
}

void end_by_signal(int signal) {
    kill_started_children();
    without_core_dump();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // a signal whose default does not end a process
}

}  // namespace kestrun::platform

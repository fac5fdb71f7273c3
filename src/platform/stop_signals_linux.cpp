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

std::atomic<bool> stopping{false};
// The write end of the pipe the first signal wakes the stopping thread through.
std::atomic<int> wake{-1};

void on_stop_signal(int signal) {
    const int saved = errno;
    if (stopping.exchange(true)) {
        // A second one: at once. The signal stays blocked while this handler runs, so it
        // ends the process, with its default action, as the handler returns.
        kill_started_children();
        without_core_dump();
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        ::raise(signal);
    } else {
        const auto number = static_cast<unsigned char>(signal);
        (void)!::write(wake.load(), &number, 1);
    }
    errno = saved;
}

}  // namespace

void catch_stop_signals(std::function<void(int)> on_stop) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // the signals keep their default: they end us
    wake = fds[1];
    std::thread([read_end = fds[0], on_stop = std::move(on_stop)] {
        unsigned char number = 0;
        ssize_t got;
        do {
            got = ::read(read_end, &number, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) return;
        on_stop(number);
        end_by_signal(number);
    }).detach();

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
    while (stopping.load()) ::pause();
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

#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "platform/stop_roads.h"

namespace kestrun::platform {

namespace {

std::atomic<bool> stopping{false};
std::function<void(int)>* stop_action = nullptr;
std::function<void(int)>* force_action = nullptr;

// The console's events as the stop signals: Ctrl-C and Ctrl-Break interrupt, its closing
// hangs up, a log-off or shut-down terminates.
int signal_of(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return kInterruptSignal;
        case CTRL_CLOSE_EVENT:
            return kHangUpSignal;
        default:
            return kTerminateSignal;
    }
}

// Until the end claimed by the other road comes.
[[noreturn]] void wait_for_the_end() {
    for (;;) ::Sleep(INFINITE);
}

// Each event comes on a thread of its own. The console ends the process once this returns
// (after a close): the stop, or a later event's forcing, runs here.
BOOL WINAPI on_console_event(DWORD event) {
    const int signal = signal_of(event);
    if (stopping.exchange(true)) {
        kill_started_children();
        if (!force_stop(*force_action, signal)) wait_for_the_end();
        end_by_signal(signal);
    }
    (*stop_action)(signal);
    if (!claim_stop_end(StopRoad::Stop)) wait_for_the_end();
    end_by_signal(signal);
}

}  // namespace

void catch_stop_signals(std::function<void(int)> on_stop, std::function<void(int)> on_force) {
    // For the process's life.
    stop_action = new std::function<void(int)>(std::move(on_stop));
    force_action = new std::function<void(int)>(std::move(on_force));
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void await_stop_by_signal() {
    while (stopping.load()) ::Sleep(INFINITE);
}

void end_by_signal(int signal) {
    kill_started_children();
    std::_Exit(128 + signal);
}

}  // namespace kestrun::platform

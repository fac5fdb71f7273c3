#include "platform/stop_signals.h"

#include <fmt/format.h>

namespace kestrun::platform {

bool is_stop_signal(int signal) {
    return signal == kHangUpSignal || signal == kInterruptSignal || signal == kQuitSignal ||
           signal == kTerminateSignal;
}

std::string stop_signal_name(int signal) {
    switch (signal) {
        case kHangUpSignal:
            return "SIGHUP";
        case kInterruptSignal:
            return "SIGINT";
        case kQuitSignal:
            return "SIGQUIT";
        case kTerminateSignal:
            return "SIGTERM";
        default:
            return fmt::format("signal {}", signal);
    }
}

}  // namespace kestrun::platform

/*
 * Prints how long after a shared origin each named step is reached, from one state that holds the
 * switch and the origin.
 */
#include "host/startup_trace.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>

#include "platform/paths.h"

namespace kestrun::host {

namespace {

using Clock = std::chrono::steady_clock;

struct Trace {
    bool on = platform::env("KESTRUN_STARTUP_TRACE").value_or("") == "1";
    std::atomic<Clock::rep> start{Clock::now().time_since_epoch().count()};
};

Trace& trace() {
    // Made on first use: the variable is read once, and that moment is the origin until
    // set_startup_origin replaces it.
    static Trace trace;
    return trace;
}

}  // namespace

Clock::time_point startup_origin() { return Clock::time_point(Clock::duration(trace().start.load())); }

void set_startup_origin(Clock::time_point origin) { trace().start = origin.time_since_epoch().count(); }

void startup_mark(std::string_view step) {
    const auto& t = trace();
    if (!t.on) return;
    const std::chrono::duration<double, std::milli> since = Clock::now() - startup_origin();
    fmt::print(stderr, "[Panel] start-up {:.1f} ms: {}\n", since.count(), step);
}

}  // namespace kestrun::host

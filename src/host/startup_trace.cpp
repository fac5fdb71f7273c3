#include "host/startup_trace.h"

#include <chrono>
#include <cstdio>

#include "platform/paths.h"

namespace kestrun::host {

namespace {

struct Trace {
    bool on = platform::env("KESTRUN_STARTUP_TRACE").value_or("") == "1";
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

}  // namespace

void startup_mark(std::string_view step) {
    static const Trace trace;
    if (!trace.on) return;
    const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - trace.start;
    std::fprintf(stderr, "[Panel] start-up %.1f ms: %.*s\n", since.count(), static_cast<int>(step.size()), step.data());
}

}  // namespace kestrun::host

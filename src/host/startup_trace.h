#pragma once
// Where the start-up time goes: with KESTRUN_STARTUP_TRACE=1 each step of the way from
// exec to the first answered command writes one line to standard error,
//
//     [Panel] start-up 12.3 ms: context built
//
// timed from the first mark (made first thing in main). Without the variable a mark costs
// one atomic read.
#include <chrono>
#include <string_view>

namespace kestrun::host {

void startup_mark(std::string_view step);

// The time the marks count from. The panel module takes the executable's origin with
// set_startup_origin before its first mark, so both count from main.
std::chrono::steady_clock::time_point startup_origin();
void set_startup_origin(std::chrono::steady_clock::time_point origin);

}  // namespace kestrun::host

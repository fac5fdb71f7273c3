#pragma once
// The two roads a caught stop signal's end takes, shared by every system's catcher
// (stop_signals_*.cpp): the first signal's stop, and a later signal's forcing. Whichever
// claims the end first ends the process; the other never ends it half-done.
#include <functional>

namespace kestrun::platform {

enum class StopRoad { Stop, Force };

// True for the first road to ask; false for the other, which must leave the end to it.
bool claim_stop_end(StopRoad road);

// A later signal's road: `on_force(signal)` on a thread of its own, waited for up to
// kForcedStopLimit. Returns false, at once, when the stop's road already ends the process.
bool force_stop(const std::function<void(int)>& on_force, int signal);

}  // namespace kestrun::platform

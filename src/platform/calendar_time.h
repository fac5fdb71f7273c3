#pragma once
// A moment's calendar fields (year, month, day, hour...), in UTC or in the local time
// zone, safe to ask from any thread.
#include <ctime>

namespace kestrun::platform {

// All fields zero when the system cannot convert the moment (Windows: before 1970).
std::tm utc_calendar_time(std::time_t moment);
std::tm local_calendar_time(std::time_t moment);

}  // namespace kestrun::platform

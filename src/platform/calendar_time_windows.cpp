#include "platform/calendar_time.h"

namespace kestrun::platform {

// The C runtime's _s forms: thread-safe, and on failure they set every field to -1, so
// the answer is reset.
std::tm utc_calendar_time(std::time_t moment) {
    std::tm fields{};
    if (::gmtime_s(&fields, &moment) != 0) return std::tm{};
    return fields;
}

std::tm local_calendar_time(std::time_t moment) {
    std::tm fields{};
    if (::localtime_s(&fields, &moment) != 0) return std::tm{};
    return fields;
}

}  // namespace kestrun::platform

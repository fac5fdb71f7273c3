/*
 * Fills a std::tm through the reentrant gmtime_r and localtime_r, and gives an all-zero one when
 * the conversion fails.
 */
#include "platform/calendar_time.h"

namespace kestrun::platform {

std::tm utc_calendar_time(std::time_t moment) {
    std::tm fields{};
    if (::gmtime_r(&moment, &fields) == nullptr) return std::tm{};
    return fields;
}

std::tm local_calendar_time(std::time_t moment) {
    std::tm fields{};
    if (::localtime_r(&moment, &fields) == nullptr) return std::tm{};
    return fields;
}

}  // namespace kestrun::platform

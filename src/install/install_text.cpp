/*
 * Makes short texts for log lines and errors: it cuts a message by characters instead of bytes,
 * writes a time as a UTC stamp, and sends one line to standard error. The functions share no state
 * and may be called in any order.
 */
#include "install/install_text.h"

#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include "platform/calendar_time.h"

namespace kestrun::install {

std::string first_chars(std::string_view text, size_t count) {
    size_t pos = 0;
    // One character per round. For "éa" and count 1, pos steps over the lead byte and then its
    // continuation byte, so the result is two bytes long.
    for (size_t n = 0; n < count && pos < text.size(); ++n) {
        ++pos;
        // Skip the continuation bytes of the sequence just started.
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(text.substr(0, pos));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    auto seconds = ns_total / 1'000'000'000;
    auto ns = ns_total % 1'000'000'000;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One
    // nanosecond before the epoch gives 0 and -1, turned here into second -1 and 999999999.
    if (ns < 0) {
        ns += 1'000'000'000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    const std::tm tm = platform::utc_calendar_time(t);
    std::string fraction;
    if (ns % 1'000'000'000 == 0) {
        fraction = "";
    } else if (ns % 1'000'000 == 0) {
        fraction = fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
        fraction = fmt::format(".{:06}", ns / 1'000);
    } else {
        fraction = fmt::format(".{:09}", ns);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

void stderr_line(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace kestrun::install

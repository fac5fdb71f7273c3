/*
 * Checks the exact text of four helpers: elapsed times, HTTP status lines, prefixes limited by
 * character count, and UTC timestamps. The tests share no state and compare whole strings, so a
 * change of unit, rounding or digit count shows up.
 */
#include <gtest/gtest.h>

#include "base/text_format.h"
#include "install/install_text.h"

namespace kestrun::install {
namespace {

using namespace std::chrono;

TEST(InstallText, ElapsedUsesTheLargestFittingUnitWithoutTrailingZeros) {
    struct Case {
        nanoseconds value;
        const char* text;
    };
    // 1250 microseconds reach a full millisecond and print as 1.25ms, while 60 seconds stay 60s
    // rather than turning into a minute.
    const Case cases[] = {
        {nanoseconds(0), "0ns"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1500), "1.5µs"},
        {milliseconds(870), "870ms"},
        {microseconds(1250), "1.25ms"},
        {milliseconds(3250), "3.25s"},
        {seconds(60), "60s"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.value), c.text) << c.value.count();
}

TEST(InstallText, HttpStatusUsesTheStandardPhraseOnly) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(InstallText, FirstCharsCountsScalarValuesAndNeverCutsASequence) {
    EXPECT_EQ(first_chars("abc", 5), "abc");
    // The four kept characters take 1, 2, 3 and 4 bytes in UTF-8, so counting bytes would fail.
    EXPECT_EQ(first_chars("aé€😀z", 4), "aé€😀");
    EXPECT_EQ(first_chars("€€€", 2), "€€");
    EXPECT_EQ(first_chars("", 3), "");
}

TEST(InstallText, Rfc3339UsesAsFewFractionDigitsAsTheValueNeeds) {
    const auto base = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
    EXPECT_EQ(rfc3339_utc(base), "2026-03-04T05:06:07+00:00");
    // Fraction digits come in groups of three: .120, .000005, .000000001.
    EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2026-03-04T05:06:07.120+00:00");
    EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2026-03-04T05:06:07.000005+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(1)), "2026-03-04T05:06:07.000000001+00:00");
}

}  // namespace
}  // namespace kestrun::install

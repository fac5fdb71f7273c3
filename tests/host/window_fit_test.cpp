/*
 * Runs fit_window over a table of screen areas and frames, with one wanted and one minimum size,
 * and compares whole placements. The static_assert repeats the 1280x800 row at compile time
 * without a frame, so the function must stay constexpr and keep that argument optional.
 */
#include <gtest/gtest.h>

#include "host/window_fit.h"

namespace kestrun::host {
namespace {

constexpr WindowSize kWanted{1320, 900};
// Wins over the area: 640x480 still gives 800x600, placed at the area's corner, not at a negative
// offset.
constexpr WindowSize kMinimum{800, 600};

TEST(FitWindow, WantedSizeWhereItFitsElseTheLargestThatFitsNeverBelowTheMinimum) {
    const struct {
        const char* name;
        // Its origin is added after centring: 1920 + (1366 - 1320) / 2 = 1943.
        ScreenArea area;
        // Taken off the area before the size is chosen: 1280 - 1 - 1 = 1278, 800 - 37 - 1 = 762.
        FrameExtents frame;
        // The position is the outer window's, the size excludes the frame: (1920 - 1322) / 2 =
        // 299, yet the width stays 1320.
        WindowPlacement expected;
    } cases[] = {
        {"a large screen: as asked, centred", {0, 0, 1920, 1080}, {}, {300, 90, 1320, 900}},
        {"exactly the wanted size", {0, 0, 1320, 900}, {}, {0, 0, 1320, 900}},
        {"1280x800: both sides shrink to the screen", {0, 0, 1280, 800}, {}, {0, 0, 1280, 800}},
        {"a panel at the top: the work area below it", {0, 32, 1280, 768}, {}, {0, 32, 1280, 768}},
        {"wide but low: only the height shrinks", {0, 0, 2560, 720}, {}, {620, 0, 1320, 720}},
        {"narrow but tall: only the width shrinks", {0, 0, 1024, 1280}, {}, {0, 190, 1024, 900}},
        {"a second monitor to the right", {1920, 0, 1366, 768}, {}, {1943, 0, 1320, 768}},
        {"smaller than the minimum: the minimum, from the area's corner", {0, 0, 640, 480}, {}, {0, 0, 800, 600}},
        {"the minimum exactly", {10, 20, 800, 600}, {}, {10, 20, 800, 600}},
        {"a frame: the outer window fits", {0, 0, 1280, 800}, {1, 1, 37, 1}, {0, 0, 1278, 762}},
        {"a frame on a large screen: the outer window centred", {0, 0, 1920, 1080}, {1, 1, 37, 1}, {299, 71, 1320, 900}},
        {"an odd leftover rounds towards the start", {0, 0, 1321, 901}, {}, {0, 0, 1320, 900}},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_window(c.area, kWanted, kMinimum, c.frame), c.expected) << c.name;
}

// Usable where the window is built, before any display is open.
static_assert(fit_window({0, 0, 1280, 800}, kWanted, kMinimum) == WindowPlacement{0, 0, 1280, 800});

}  // namespace
}  // namespace kestrun::host

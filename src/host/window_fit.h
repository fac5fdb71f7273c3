#pragma once
// Where the window opens and how large: the size the application description asks for
// when the monitor's work area holds it, otherwise the largest size that fits the work
// area, never below the minimum; centred on the work area. Pure arithmetic, in the
// toolkit's logical pixels, so it is tested without a display (the window module includes
// it; it links nothing of the core).
#include <algorithm>
#include <utility>

namespace kestrun::host {

struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// What the window manager's frame adds around the window's inner size (title bar,
// borders); all zero before the frame is known.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};

struct WindowSize {
    int width = 0, height = 0;
};

// The inner size and the outer frame's top-left corner.
struct WindowPlacement {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

namespace fit_detail {
// One axis: the inner length and the outer frame's start.
constexpr std::pair<int, int> fit_axis(int area_start, int area_length, int before, int after, int wanted,
                                       int minimum) {
    const int room = area_length - before - after;
    const int length = std::max(minimum, std::min(wanted, room));
    const int outer = length + before + after;
    // Centred; a window larger than the area keeps its start (the title bar) on it.
    const int start = outer <= area_length ? area_start + (area_length - outer) / 2 : area_start;
    return {start, length};
}
}  // namespace fit_detail

constexpr WindowPlacement fit_window(ScreenArea area, WindowSize wanted, WindowSize minimum, FrameExtents frame = {}) {
    const auto [x, width] = fit_detail::fit_axis(area.x, area.width, frame.left, frame.right, wanted.width, minimum.width);
    const auto [y, height] =
        fit_detail::fit_axis(area.y, area.height, frame.top, frame.bottom, wanted.height, minimum.height);
    return {x, y, width, height};
}

}  // namespace kestrun::host

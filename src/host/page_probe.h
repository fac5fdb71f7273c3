#pragma once
// A test hook of the window module, for tests/e2e/window_smoke.sh. With the environment
// variable KESTRUN_HOST_PROBE set to "1", the window probes the first page it loads and
// prints what the page sees (origin, script interface, storage, policy) as one line
// "host-probe: {json}" on standard output; from then on a line "close" on standard input
// closes the window as its close button does. "stubborn" does the same with a page that
// never answers the close request. "bench" makes one call once the page has loaded and
// prints "host-probe: bench answered", then 10,000 calls and their median time (bench/run).
// "crash" ends the web process each time the page has
// loaded, as a crash of it would, and prints "host-probe: loaded N" before. "drive" runs
// the page-side sources that lines on standard input carry and prints their values
// (tests/e2e/road_window.e2e.mjs drives the whole road through it).
//
// The probe is built in only with the CMake option KESTRUN_TEST_HOOKS (on with the
// tests); without it PageProbe does nothing and the variable is never read.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace kestrun::host {

#if KESTRUN_TEST_HOOKS

class PageProbe {
public:
    PageProbe();
    // Called whenever a load of the view finishes.
    void page_loaded(WebKitWebView* view, GtkWidget* window);
    // Whether the probe ended the web process (it then stands for a crash).
    bool ended_web_process() const { return mode_ == "crash"; }

private:
    std::string mode_;  // "1", "stubborn", "crash", "drive", or anything else for no probe
    bool probed_ = false;
    int loads_ = 0;
};

#else

class PageProbe {
public:
    void page_loaded(WebKitWebView*, GtkWidget*) {}
    bool ended_web_process() const { return false; }
};

#endif

}  // namespace kestrun::host

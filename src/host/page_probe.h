#pragma once
// A test hook of the desktop window, for tests/e2e/window_smoke.sh. With the environment
// variable KESTRUN_HOST_PROBE set to "1", the window probes the first page it loads and
// prints what the page sees (origin, script interface, storage, policy) as one line
// "host-probe: {json}" on standard output; from then on a line "close" on standard input
// closes the window as its close button does. "stubborn" does the same with a page that
// never answers the close request.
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

private:
    std::string mode_;  // "1", "stubborn", or anything else for no probe
    bool probed_ = false;
};

#else

class PageProbe {
public:
    void page_loaded(WebKitWebView*, GtkWidget*) {}
};

#endif

}  // namespace kestrun::host

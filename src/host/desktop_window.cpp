#include "host/desktop_window.h"

#include <cstdio>

namespace kestrun::host {

int run_desktop_window(const AppContext&, const std::vector<std::string>&) {
    std::fprintf(stderr, "[Panel] no desktop window in this build; start with --serve-ui\n");
    return 1;
}

}  // namespace kestrun::host

// The installation root and the private Node.js runtime in it: apart from the rest of
// paths.cpp because the watchdog needs them, and nothing else of the installer.
#include "install/paths.h"
#include "platform/paths.h"

namespace kestrun::install {

fs::path app_data_dir() {
    if (auto data = platform::local_data_dir()) return *data / "Kestrun";
    // No home at all: the private temporary folder is the only place that is ours.
    if (auto temp = platform::user_temp_dir()) return *temp / "Kestrun";
    return fs::path("/nonexistent/Kestrun");
}

fs::path bundled_node_dir() { return app_data_dir() / "node"; }

fs::path bundled_node_exe() { return bundled_node_dir() / "bin" / "node"; }

}  // namespace kestrun::install

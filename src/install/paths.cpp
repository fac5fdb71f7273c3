#include "install/paths.h"

#include "platform/paths.h"

namespace kestrun {

fs::path app_data_dir() {
    if (auto data = platform::local_data_dir()) return *data / "Kestrun";
    // No home at all: the private temporary folder is the only place that is ours.
    if (auto temp = platform::user_temp_dir()) return *temp / "Kestrun";
    return fs::path("/nonexistent/Kestrun");
}

fs::path bundled_node_exe() { return app_data_dir() / "node" / "bin" / "node"; }

fs::path bundled_drumvale_dir() { return app_data_dir() / "drumvale"; }

std::optional<fs::path> bundled_wrapper_path() {
    auto path = app_data_dir() / "bin" / "drumvale";
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    return std::nullopt;
}

}  // namespace kestrun

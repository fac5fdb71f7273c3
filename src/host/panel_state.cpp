/*
 * Finds the panel's private folder, keeps port numbers in small text files and turns the
 * --serve-ui arguments into loopback options. serve_ui_options touches no file: the caller reads
 * the kept ports first and passes them in, and writes the port back once it is known.
 */
#include "host/panel_state.h"

#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "shell/process_roles.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "kestrun-panel";
constexpr const char* kServePortName = "serve-ui-port";

}  // namespace

Result<fs::path> panel_state_dir() {
    auto data = platform::local_data_dir();
    if (!data) {
        auto temp = TRY(platform::user_temp_dir());
        return platform::make_private_folder(temp / kFolderName);
    }
    std::error_code ec;
    fs::create_directories(*data, ec);  // the user's data folder itself keeps its usual mode
    return platform::make_private_folder(*data / kFolderName);
}

std::optional<int> kept_serve_port(const fs::path& dir) { return kept_port_in(dir / kServePortName); }

void keep_serve_port(const fs::path& dir, int port) { keep_port_in(dir / kServePortName, port); }

std::optional<int> kept_port_in(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text) return std::nullopt;
    // Digits and a line feed: read without the Unicode tables (the io module is not loaded
    // at start).
    std::string_view digits = *text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.remove_suffix(1);
    auto port = settings::parse_number(digits);
    // Zero is refused because serve_ui_options takes port 0 to mean that none is chosen. The upper
    // bound, checked before the cast, turns away a record such as "70000".
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    return static_cast<int>(*port);
}

void keep_port_in(const fs::path& file, int port) {
    (void)platform::write_file_atomically(file, std::to_string(port) + "\n");
}

Result<std::optional<LoopbackOptions>> serve_ui_options(const std::vector<std::string>& args, std::optional<int> kept,
                                                        std::optional<int> earlier_run) {
    std::optional<LoopbackOptions> chosen;
    for (const auto& arg : args) {
        const auto serve = shell::serve_ui_arg(arg);
        if (!serve) continue;
        if (serve->address) {
            // A faulty address returns its error at once, even when a later --serve-ui would have
            // replaced it.
            chosen = TRY(parse_serve_ui_address(*serve->address));
        } else {
            // Starts from fresh options, so a plain --serve-ui after one with an address drops
            // that host and port.
            chosen = LoopbackOptions{};
            chosen->keep_port = true;
            if (kept) {
                chosen->port = *kept;
                chosen->port_kept = true;
            }
        }
    }
    // A port already chosen wins: with 4000 kept and 5000 from the earlier run, 4000 stays. HOST:0
    // with 5000 becomes HOST:5000, and keep_port is left as it was.
    if (chosen && chosen->port == 0 && earlier_run) {
        chosen->port = *earlier_run;
        chosen->port_kept = true;
    }
    return chosen;
}

}  // namespace kestrun::host

#pragma once
// The panel's own folder and what it keeps there between starts. The folder is
// "kestrun-panel" in the user's data folder (platform::local_data_dir), private (0700): the
// window's web data, the single-instance lock (single_instance.h) and the port of the page
// served for a browser live there, so they follow the user's files, whatever the session's
// runtime or temporary folder.
//
// The browser mode's address: `--serve-ui=HOST:PORT` serves there. Plain `--serve-ui`
// serves on 127.0.0.1 at the port the last such start served on, so the page keeps its
// origin and with it everything the browser stored for it (the account, the language,
// the settings, the message bridge's memory); when another program holds that port the
// panel says so and serves on a free one, which it keeps from then on.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "host/loopback_server.h"

namespace kestrun::host {

// The panel's folder, created (0700) when missing; the private temporary folder when the
// user has no data folder.
Result<std::filesystem::path> panel_state_dir();

// The port kept in `dir` by the last --serve-ui start without an address; nothing when
// none is kept or the record is no port.
std::optional<int> kept_serve_port(const std::filesystem::path& dir);
// Keeps `port` for the next start; a failure only loses the memory.
void keep_serve_port(const std::filesystem::path& dir, int port);

// The same for one file (the watchdog's served-port file, shell/process_roles.h): the
// port it records (digits and a line feed), and the record of `port`.
std::optional<int> kept_port_in(const std::filesystem::path& file);
void keep_port_in(const std::filesystem::path& file, int port);

// The loopback options the command line asks for: nothing without --serve-ui; its
// HOST:PORT when given (the last --serve-ui counts); else 127.0.0.1 on `kept` (marked
// port_kept) or, with none kept, a free port. Where that leaves the port free (HOST:0, or
// none kept), `earlier_run`, the port an earlier run under the same watchdog served on,
// is taken (marked port_kept). Only a start without an address keeps its port for the next
// (marked keep_port). The error is the address's fault.
Result<std::optional<LoopbackOptions>> serve_ui_options(const std::vector<std::string>& args, std::optional<int> kept,
                                                        std::optional<int> earlier_run = std::nullopt);

}  // namespace kestrun::host

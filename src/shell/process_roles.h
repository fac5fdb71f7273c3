#pragma once
// The executable's two roles. With "--run" anywhere among its arguments (the program
// path included) the process is the panel; otherwise it is the watchdog that runs the
// panel as its child. "--help" or "--version" among them takes neither role: the
// executable prints its usage or version and ends; so does an unknown option, with the
// usage on standard error and kUsageExit.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "platform/process_id.h"

namespace kestrun::shell {

inline constexpr const char* kRunSwitch = "--run";
// The browser mode's switch: "--serve-ui", or "--serve-ui=HOST:PORT" (host/panel_state.h).
inline constexpr const char* kServeUiSwitch = "--serve-ui";

// One argument read as the browser mode's switch; nothing when it is neither form.
struct ServeUiArg {
    // What follows "=": none for the plain switch, empty for "--serve-ui=" (an address
    // the address reader refuses).
    std::optional<std::string_view> address;
};
std::optional<ServeUiArg> serve_ui_arg(std::string_view arg);

// The panel's exit code when it cannot start here: a module or a library of the panel is
// missing, or there is no display. A rerun would fail alike, so the watchdog stops at it
// and ends with it too. EX_UNAVAILABLE of sysexits.h.
inline constexpr int kCannotStartHereExit = 69;

// The panel's side of it: `line` on stderr and in the watchdog log; answers
// kCannotStartHereExit.
int cannot_start_here(std::string_view line);

// The exit code of a start that found another panel of the user running and handed over
// to it without bringing a window forward: a --serve-ui start, or any start beside a
// --serve-ui panel (host/panel_instance.h). The watchdog does not start it again and ends
// with it too. EX_TEMPFAIL of sysexits.h: starting again once that panel ended works.
// (A window start beside a window ends with 0: that window comes to the front.)
inline constexpr int kAnotherPanelRunsExit = 75;

// The panel's side of it: `line` on stderr and in the watchdog log; answers
// kAnotherPanelRunsExit.
int another_panel_runs(std::string_view line);

// The watchdog's exit code when it gives up: the panel crashed on its last run.
// EX_SOFTWARE of sysexits.h.
inline constexpr int kPanelKeptCrashingExit = 70;
// ... when the panel could not even be started on its last run. EX_OSERR of sysexits.h.
inline constexpr int kPanelCannotBeSpawnedExit = 71;

// The environment variable through which a watchdog hands each run of a --serve-ui panel
// the same page key, so that a page opened before a crash restart goes on with the new
// run. The panel takes it out of its environment at once (nothing it starts sees it).
inline constexpr const char* kPageKeyVariable = "KESTRUN_PAGE_KEY";

// The environment variable through which a watchdog names, to every run of a --serve-ui
// panel, one file of its own in the private temporary folder. A run writes there the port
// it serves on; the next run serves on it again wherever the command line leaves the port
// free (`--serve-ui=HOST:0`), so a page opened before a crash restart goes on at the same
// address. The panel takes it out of its environment at once, as the page key.
inline constexpr const char* kServedPortFileVariable = "KESTRUN_SERVED_PORT_FILE";

// The environment variable through which a watchdog names, to every run of the panel, one
// file of its own in the private temporary folder where the run keeps the process groups
// of the programs it started and still waits for (platform::keep_started_children_in): a
// run killed outright (SIGKILL) ends none of them itself, and the watchdog ends them. The
// panel takes it out of its environment at once, as the page key.
inline constexpr const char* kStartedChildrenFileVariable = "KESTRUN_STARTED_CHILDREN_FILE";

// With "--help" (or "-h") or "--version" among the arguments after the program path (the
// first of them counts): the usage or the version line to print instead of starting.
std::optional<std::string> information_request(const std::vector<std::string>& argv);

// The exit code for a command line the executable does not understand, as command-line
// tools end then.
inline constexpr int kUsageExit = 2;

// With an option among the arguments after the program path that the executable does not
// know ("--hlep", "-x"; anything but --run, --serve-ui[=HOST:PORT], -h, --help and
// --version that starts with "-"): the line naming it and the usage, for standard error,
// instead of starting. Words without a "-" are no options and pass.
std::optional<std::string> unknown_option_text(const std::vector<std::string>& argv);

// `argv` is the whole argument list, the program path first.
bool is_panel_role(const std::vector<std::string>& argv);

// The arguments a panel child receives after "--run": `args` (without the program path)
// minus every "--run".
std::vector<std::string> forwarded_panel_args(const std::vector<std::string>& args);

struct EntryHooks {
    platform::ProcessId pid = 0;
    std::function<void(std::string_view)> log;
    std::function<Result<std::filesystem::path>()> executable_path;
    // Runs the panel in this process with the arguments after the program path.
    std::function<int(const std::vector<std::string>&)> run_panel;
    // Runs the watchdog; answers its exit code.
    std::function<int(const std::filesystem::path&, const std::vector<std::string>&)> run_watchdog;
};

// Logs the start, picks the role and runs it; answers the process's exit code.
int run_entry(const std::vector<std::string>& argv, const EntryHooks& hooks);

}  // namespace kestrun::shell

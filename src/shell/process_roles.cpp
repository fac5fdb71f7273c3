/*
 * Reads the command line and decides whether this process is the panel or the watchdog that runs
 * it. run_entry makes that choice and reaches the outside through its hooks, apart from the crash
 * setting. The option readers answer with a text to print, or nothing when the start may go on. A
 * panel that must end without running leaves through end_saying, which reports the reason and
 * passes on the exit code.
 */
#include "shell/process_roles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/text_format.h"
#include "shell/settings.h"
#include "shell/watchdog.h"

namespace kestrun::shell {

bool is_panel_role(const std::vector<std::string>& argv) {
    return std::ranges::find(argv, std::string_view(kRunSwitch)) != argv.end();
}

// "--serve-ui" alone gives an empty ServeUiArg, "--serve-ui=localhost:8080" gives one holding
// "localhost:8080", and "--serve-uix" is a different word and gives nothing.
std::optional<ServeUiArg> serve_ui_arg(std::string_view arg) {
    if (!arg.starts_with(kServeUiSwitch)) return std::nullopt;
    arg.remove_prefix(std::string_view(kServeUiSwitch).size());
    if (arg.empty()) return ServeUiArg{};
    if (!arg.starts_with('=')) return std::nullopt;
    return ServeUiArg{arg.substr(1)};
}

std::vector<std::string> forwarded_panel_args(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (const auto& a : args) {
        // Each occurrence of the switch is dropped, and the other words keep their order.
        if (a != kRunSwitch) kept.push_back(a);
    }
    return kept;
}

namespace {

// A panel's last word before it ends without running: on stderr and in the watchdog log.
int end_saying(std::string_view line, int code) {
    // The precision bounds the output, since a string_view need not end in a zero byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    watchdog_log(line);
    return code;
}

constexpr std::string_view kUsage =
    "Usage: kestrun-panel [--serve-ui[=HOST:PORT]]\n"
    "       kestrun-panel --run [--serve-ui[=HOST:PORT]]\n"
    "\n"
    "Starts the Kestrun Panel, the control panel of the Drumvale gateway, in its window.\n"
    "A small watchdog runs the panel and starts it again after a crash.\n"
    "\n"
    "  --serve-ui[=HOST:PORT]  no window: serve the panel's page on loopback and print\n"
    "                          the address to open in a browser\n"
    "  --run                   run the panel in this process, without the watchdog\n"
    "  -h, --help              print this help and exit\n"
    "  --version               print the version and exit\n";

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The options the executable knows; other words are operands, handed to a running panel
// with the rest of the command line.
bool is_known_option(std::string_view arg) {
    return arg == kRunSwitch || serve_ui_arg(arg) || is_help(arg) || arg == "--version";
}

}  // namespace

int cannot_start_here(std::string_view line) { return end_saying(line, kCannotStartHereExit); }

int another_panel_runs(std::string_view line) { return end_saying(line, kAnotherPanelRunsExit); }

std::optional<std::string> information_request(const std::vector<std::string>& argv) {
    // Starts at 1 to pass over the program name. The first match wins: "--help --version" prints
    // the usage.
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--version") return fmt::format("kestrun-panel {}\n", KESTRUN_VERSION);
        if (is_help(argv[i])) return std::string(kUsage);
    }
    return std::nullopt;
}

std::optional<std::string> unknown_option_text(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" is one character long and so counts as an operand, not as an unknown option.
        if (arg.size() > 1 && arg.starts_with('-') && !is_known_option(arg))
            return fmt::format("kestrun-panel: unknown option {}\n\n{}", debug_quoted(arg), kUsage);
    }
    return std::nullopt;
}

int run_entry(const std::vector<std::string>& argv, const EntryHooks& hooks) {
    const bool panel = is_panel_role(argv);
    hooks.log(fmt::format("main() started, pid={}, args={}, has_run={}", hooks.pid, debug_list(argv), panel));
    // An empty argv is copied as it is, because begin() + 1 would lie past its end. Only the
    // program name is removed, so a panel's arguments still contain the run switch.
    const std::vector<std::string> args = argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());

    if (panel) {
        hooks.log("Running Panel (--run mode)");
        // Read only by a build with the test hooks: a panel that crashes at every start.
        if (settings::get("PANEL_CRASH_AT_START") == "1") std::abort();
        const int code = hooks.run_panel(args);
        hooks.log(fmt::format("run_panel() returned, pid={}", hooks.pid));
        return code;
    }

    hooks.log(fmt::format("Entering watchdog mode, pid={}", hooks.pid));
    auto exe = hooks.executable_path();
    if (!exe) {
        hooks.log(fmt::format("Failed to get exe path: {}", exe.error()));
        // Without the executable's path there is nothing to hand the watchdog, so the panel runs
        // in this process, unwatched.
        return hooks.run_panel(args);
    }
    return hooks.run_watchdog(*exe, args);
}

}  // namespace kestrun::shell

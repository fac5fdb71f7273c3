/*
 * Tells from a process's command line whether it is a gateway. A path to an installed program file
 * is enough by itself; a mere look-alike name also needs the words "gateway run" after it.
 */
#include "gateway/gateway_process.h"

#include "gateway/start_log.h"
#include "install/paths.h"

namespace kestrun::gateway {

namespace {

// The same file, written as given or reached through links.
bool names_file(const std::string& arg, const fs::path& known) {
    // Two empty paths would compare equal below, so an unset program file must match nothing.
    if (arg.empty() || known.empty()) return false;
    const fs::path path(arg);
    if (path.lexically_normal() == known.lexically_normal()) return true;
    // A relative path would be resolved against the panel's working directory, not that of the
    // process it came from.
    if (!path.is_absolute()) return false;
    std::error_code a, b;
    const auto real = fs::weakly_canonical(path, a);
    const auto known_real = fs::weakly_canonical(known, b);
    return !a && !b && real == known_real;
}

// A launcher named drumvale, or the entry script of a drumvale package.
bool names_a_gateway_program(const std::string& arg) {
    const fs::path path(arg);
    if (path.filename() == "drumvale") return true;
    // The leading slash demands a folder named exactly drumvale: "/x/mydrumvale/dist/index.js"
    // does not match.
    return arg.ends_with("/drumvale/dist/index.js");
}

bool has_gateway_run_after(const std::vector<std::string>& line, size_t index) {
    // The two words must be neighbours, but options may stand before them.
    for (size_t i = index + 1; i + 1 < line.size(); ++i) {
        if (line[i] == "gateway" && line[i + 1] == "run") return true;
    }
    return false;
}

}  // namespace

GatewayPrograms installed_gateway_programs() { return {start_log::entry_script(), install::bundled_wrapper_file()}; }

bool runs_gateway(const std::vector<std::string>& command_line, const GatewayPrograms& programs) {
    // Every position is tried because the script comes after node and its options.
    for (size_t i = 0; i < command_line.size(); ++i) {
        const auto& arg = command_line[i];
        if (names_file(arg, programs.entry) || names_file(arg, programs.launcher)) return true;
        if (names_a_gateway_program(arg) && has_gateway_run_after(command_line, i)) return true;
    }
    return false;
}

bool is_gateway_process(platform::ProcessId pid) {
    // A process whose command line cannot be had counts as no gateway.
    auto line = platform::process_command_line(pid);
    return line && runs_gateway(*line, installed_gateway_programs());
}

std::string describe_process(platform::ProcessId pid) {
    // The executable only: another program's arguments may carry its secrets.
    if (auto exe = platform::process_executable(pid)) return exe->string();
    return "an unknown program";
}

}  // namespace kestrun::gateway

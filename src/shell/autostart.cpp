#include "shell/autostart.h"

#include <fmt/format.h>

#include "platform/autostart.h"
#include "platform/paths.h"

namespace kestrun::shell {

namespace {

// The product's texts name the registry tool of the Windows build: "Failed to run reg X"
// when the entries cannot be reached, "reg X failed" when the change itself fails.
std::string change_error(const platform::AutostartError& error, std::string_view verb) {
    if (error.stage == platform::AutostartFailure::Locate) return fmt::format("Failed to run reg {}: {}", verb, error.text);
    return fmt::format("reg {} failed: {}", verb, error.text);
}

}  // namespace

Result<bool> get_autostart() {
    auto on = platform::autostart_entry_enabled(kAutostartName);
    if (!on) return fail(fmt::format("Failed to run reg query: {}", on.error().text));
    return *on;
}

Status set_autostart(bool enabled, const ExecutablePathFn& executable_path) {
    if (enabled) {
        auto exe = executable_path();
        if (!exe) return fail(fmt::format("Failed to get exe path: {}", exe.error()));
        auto written = platform::write_autostart_entry({kAutostartName, kAutostartDisplayName}, *exe);
        if (!written) return fail(change_error(written.error(), "add"));
        return {};
    }
    auto removed = platform::remove_autostart_entry(kAutostartName);
    if (!removed) return fail(change_error(removed.error(), "delete"));
    return {};
}

Status set_autostart(bool enabled) { return set_autostart(enabled, platform::executable_path); }

}  // namespace kestrun::shell

#pragma once
// A missing library of the io module ("kestrun-io.so", platform/io_module.h) shows at start
// without the panel opening the module itself (which would cost it the libraries the module
// keeps out of its start): right after it is ready, the panel runs its own executable with
// --check-io-module, which only opens the module. When that fails, the panel writes the
// child's line, "[Panel] cannot load the io module: <the loader's message>", on stderr and
// in the watchdog log, and ends through its normal shutdown with the exit code of a panel
// that cannot start here (shell::kCannotStartHereExit).
#include <functional>
#include <string_view>
#include <thread>

namespace kestrun::host {

inline constexpr std::string_view kCheckIoModuleSwitch = "--check-io-module";

// Tells the platform where the io module is: beside the executable (module_path.h). Called
// at start by the panel module and by the check's child.
void place_io_module();

// The child's side: opens the io module; 0, or the line on stderr and
// shell::kCannotStartHereExit.
int check_io_module();

// Starts the check on a thread of its own (none where the io parts are linked in). When the
// module cannot be opened, `failed` is called on that thread with the exit code, after the
// line was written. The thread must end before whatever `failed` reaches goes away.
std::jthread start_io_module_check(std::function<void(int exit_code)> failed);

}  // namespace kestrun::host

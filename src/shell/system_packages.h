#pragma once
// The distribution's package manager as the panel uses it: apt-get by argument vector,
// directly when the panel is root, else through `sudo -n` or pkexec. Shared by every area
// that installs a Debian package (the document tools, the QEMU sandbox).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "shell/runners.h"

namespace kestrun {

// True when `program` (a bare name, never a path) is an executable on the search path.
bool command_exists(const std::string& program);

// How apt-get is run: as it is when the panel is root; through `sudo -n`, which never
// waits for a password nobody can type into a hidden child; through pkexec, which asks
// the desktop's authentication agent.
enum class AptAccess { Direct, Sudo, Pkexec };

// Direct for root; else Sudo when `sudo` is on the search path, else Pkexec when `pkexec`
// is, else Sudo (whose start then fails with the system's text).
AptAccess default_apt_access();

// `[sudo -n | pkexec] apt-get install -y [extra options] <packages>` with
// DEBIAN_FRONTEND=noninteractive (carried through pkexec by `env`).
Command apt_install_command(const std::vector<std::string>& packages, AptAccess access,
                            const std::vector<std::string>& options = {});

// The line a person types to install the packages by hand:
// "sudo apt-get install -y qemu-system-x86 qemu-utils".
std::string apt_install_hint(const std::vector<std::string>& packages);

// Installs the packages, reporting apt's own progress (its status lines: downloads count
// for the first half, unpacking and setting up for the second) as a whole percent that
// only rises. `log` receives apt's output and is removed afterwards. Errors:
// "Failed to run apt-get: {}" when it cannot start, "apt-get install failed: {last line
// apt wrote}" when it fails.
Status run_apt_install(const std::vector<std::string>& packages, AptAccess access, const std::filesystem::path& log,
                       const std::function<void(uint32_t percent)>& progress);

// The overall percent an apt status line stands for ("dlstatus:…:42.5:…" → 21,
// "pmstatus:…:50:…" → 75); nothing for other lines.
std::optional<uint32_t> apt_status_percent(std::string_view line);

}  // namespace kestrun

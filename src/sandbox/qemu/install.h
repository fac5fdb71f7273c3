#pragma once
// Puts the QEMU runtime and the guest's disk image in place under the install root,
// reporting on "qemu-install-progress". A piece already present is not fetched again;
// a piece that fails leaves nothing that counts as installed.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "shell/events.h"
#include "shell/system_packages.h"

namespace kestrun::sandbox {

std::string qemu_archive_name();  // qemu-9.2.0-win-x64.zip
// The download base: https, or http to this machine only.
Result<std::string> qemu_download_base();

// The Debian packages that bring the system's QEMU and its disk tools.
inline constexpr std::array<std::string_view, 2> kSystemQemuPackages{"qemu-system-x86", "qemu-utils"};

// A file the installation would download but refuses to, for want of a valid SHA-256
// digest in the settings: its name and the environment variable that gives the digest.
struct MissingDigest {
    std::string file;
    std::string variable;
    friend bool operator==(const MissingDigest&, const MissingDigest&) = default;
};
// The files still to fetch (the runtime unless it is in place or the system's, the image
// unless it is in place), in the installation's order, that have no valid digest: the
// installation refuses the first of them. The check's answer carries them so the page can
// say what is missing without reading the refusal's words.
std::vector<MissingDigest> missing_install_digests(bool qemu_installed, bool vm_image_installed);

// Answers "QEMU sandbox installed successfully" or the error text. Where QEMU is the
// system's (qemu_source()), a missing one is installed with apt-get (`access`: the
// process's rights by default) with apt's progress; else the private runtime is downloaded.
Result<std::string> install_qemu_runtime(const App& app, std::optional<bool> use_china_mirror);
Result<std::string> install_qemu_runtime(const App& app, std::optional<bool> use_china_mirror, AptAccess access);

}  // namespace kestrun::sandbox

#pragma once
// Puts the QEMU runtime and the guest's disk image in place under the install root,
// reporting on "qemu-install-progress". A piece already present is not fetched again;
// a piece that fails leaves nothing that counts as installed.
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::sandbox {

std::string qemu_archive_name();  // qemu-9.2.0-win-x64.zip
// The download base: https, or http to this machine only.
Result<std::string> qemu_download_base();

// Answers "QEMU sandbox installed successfully" or the error text.
Result<std::string> install_qemu_runtime(const App& app, std::optional<bool> use_china_mirror);

}  // namespace kestrun::sandbox

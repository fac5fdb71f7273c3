#pragma once
// The panel's private Node.js runtime: one fixed release, downloaded from the first of
// three sources that delivers it with the expected SHA-256 digest (node_digest.h),
// unpacked with the system tar into a staging folder and swapped into "node" under the
// install root once it is whole and runs.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "install/download.h"
#include "install/network_probe.h"
#include "install/paths.h"
#include "shell/command_table.h"
#include "shell/events.h"

namespace kestrun::install {

inline constexpr std::string_view kBundledNodeVersion = "22.22.1";

// The file in the node folder that records which release is installed there. It is
// written into the staging folder before the swap, so a runtime in place always has it.
inline constexpr std::string_view kNodeVersionFileName = ".kestrun-node-version";
std::filesystem::path bundled_node_version_file();

// "linux-x64" (the operating system, "-", the architecture).
std::string node_platform_id();
// "node-v22.22.1-linux-x64.tar.gz".
std::string node_archive_name();

struct NodeDownloadSource {
    std::string name;  // shown in logs, events and errors
    std::string url;
};

// The three sources in the order the China flag gives.
std::vector<NodeDownloadSource> node_download_sources(bool china, std::string_view file);

// The setting that holds the expected digest of `archive`: "NODE_SHA256_" + the name in
// upper case with every character that is not a letter or digit written "_".
std::string node_digest_setting(std::string_view archive);

struct NodeInstallOptions {
    DownloadLimits download = DownloadLimits::from_settings();
    ProbeLimits probe = ProbeLimits::from_settings();
    // A stop requested here ends the install at its current wait (the install lock, the
    // probe, the checksum list, the download, tar, the version check) with the error
    // kRunCancelled; the runtime in place stays as it was.
    std::stop_token stop;
    // Called right after the new runtime has been swapped into place; an error ends the
    // install there (tests cut it at that point). Unset in the product.
    std::function<Status()> after_swap;
};

// Installs the runtime unless the same release is complete in place (which is answered
// without taking the install lock); answers the node folder as text. A failed or killed
// update leaves the runtime in place working. Progress goes out as "install-progress" events with step "node";
// failures only through the answer.
Result<std::string> install_bundled_node(const App& app, std::optional<bool> use_china_mirror,
                                         const NodeInstallOptions& options = {});

}  // namespace kestrun::install

#pragma once
// Where the runtime archive's expected SHA-256 digest comes from: the pinned setting when
// one is set; otherwise the release's checksum list, SHASUMS256.txt, fetched over HTTPS
// from the official distribution site, or from a mirror only when the official site
// cannot be reached. With neither, nothing is installed.
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "install/download.h"
#include "shell/events.h"

namespace kestrun::install {

struct NodeDownloadSource;

inline constexpr std::string_view kNodeChecksumFile = "SHASUMS256.txt";

// The digest (lower case) that a checksum list gives for exactly `file`. Every non-empty
// line must be 64 hex digits, two spaces and a file name; the file must appear once.
// Errors say what is wrong with the list.
Result<std::string> digest_from_checksum_list(std::string_view text, std::string_view file);

// The expected digest of `file`: the pinned setting, else the checksum list next to the
// archive on the sources (the official one first, the others only when it cannot be
// reached). The list is read only from https addresses or loopback ones.
Result<std::string> expected_node_digest(const App& app, const std::string& file,
                                         const std::vector<NodeDownloadSource>& sources, const DownloadLimits& limits);

}  // namespace kestrun::install

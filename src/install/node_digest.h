#pragma once
// Where the runtime archive's expected SHA-256 digest comes from: the pinned setting when
// one is set; otherwise the release's checksum list, SHASUMS256.txt, fetched over HTTPS
// and trusted only with a valid signature by a Node.js releaser (release_signature.h):
// the clear-signed SHASUMS256.txt.asc, else the list with its detached SHASUMS256.txt.sig.
// The official site is asked first, then the mirrors; a mirror's list is as good as the
// official one exactly when it is signed. Without a signed list nothing is installed.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "install/download.h"
#include "shell/events.h"

namespace kestrun::install {

struct NodeDownloadSource;

inline constexpr std::string_view kNodeChecksumFile = "SHASUMS256.txt";
inline constexpr std::string_view kNodeClearSignedChecksumFile = "SHASUMS256.txt.asc";
inline constexpr std::string_view kNodeChecksumSignatureFile = "SHASUMS256.txt.sig";

// The digest (lower case) that a checksum list gives for exactly `file`. Every non-empty
// line must be 64 hex digits, two spaces and a file name; the file must appear once.
// Errors say what is wrong with the list.
Result<std::string> digest_from_checksum_list(std::string_view text, std::string_view file);

// The expected digest of `file`: the pinned setting, else the first signed checksum list
// next to the archive on the sources (the official one first). The lists are read only
// from https addresses or loopback ones. The error names each source's reason. A stop
// requested on `stop` ends the look-up.
Result<std::string> expected_node_digest(const App& app, const std::string& file,
                                         const std::vector<NodeDownloadSource>& sources, const DownloadLimits& limits,
                                         std::stop_token stop = {});

}  // namespace kestrun::install

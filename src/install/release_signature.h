#pragma once
// The Node.js releasers' OpenPGP signatures on a release's checksum list. Their public
// keys come with the panel (src/install/data/node-release-keys.asc, carried in the core as
// kNodeReleaseKeys); the system's gpgv checks a signature against them, nothing else does.
//
// A signature counts only when gpgv exits 0 and reports a good, valid signature (GOODSIG
// and VALIDSIG) made while its key was valid (gpgv_report.h): a releaser's signing key
// that has expired since still vouches for what it signed before, but not for anything
// signed after it expired. A revoked key (the signing subkey or its primary key, expired
// since or not), a signature dated more than a day ahead, an expired signature, a bad
// signature or an unknown key is refused.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::install {

// The releasers' public keys as packaged: armored key blocks, one after another.
extern const std::string_view kNodeReleaseKeys;

// The system's gpgv by its absolute path (never looked up on the search path), when it
// is there.
std::optional<std::filesystem::path> system_gpgv();

// The binary packets of armored OpenPGP blocks, one block after another. Each block's
// Base64 must decode, and its CRC-24 line, when there is one, must match. Errors say
// which block is broken; text without any block is an error too.
Result<std::string> dearmor_openpgp(std::string_view armored);

// The keys a signature is checked against, as one binary keyring: the packaged keys and,
// in a build with the test hooks only, the armored key file that the setting
// NODE_RELEASE_TEST_KEY_FILE names.
Result<std::string> node_release_keyring();

// What a checked signature covers: for a clear-signed text, the text it signs (nothing
// outside the signed part); the signer's fingerprint as gpgv reports it.
struct VerifiedText {
    std::string text;
    std::string fingerprint;
};

// Checks a clear-signed (or inline-signed) text; `work` is an empty private folder the
// check may write into. The error is the reason in a few words ("bad signature", "not
// signed by a Node.js release key", ...). A stop requested on `stop` ends gpgv. `now`:
// the time a signature's own date is held against (one more than a day ahead is refused).
Result<VerifiedText> verify_clearsigned(const App& app, std::string_view signed_text, const std::filesystem::path& work,
                                        std::stop_token stop = {},
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Checks a detached signature (binary or armored) over `data`; as above.
Result<VerifiedText> verify_detached(const App& app, std::string_view data, std::string_view signature,
                                     const std::filesystem::path& work, std::stop_token stop = {},
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kestrun::install

#pragma once
// The secrets this process knows (the gateway token, service and proxy tokens, channel
// tokens), so that text copied from elsewhere — the gateway's output above all — can be
// masked before it reaches a log or the page.
//
// Whoever learns a secret registers it; `mask_secrets` replaces every registered value in
// a text with kSecretMask. Values shorter than kShortestSecret are not registered: masking
// them would blank ordinary words and still reveal nothing worth hiding. Values longer than
// kLongestSecretBytes are longer than any real credential and are refused.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun {

inline constexpr std::string_view kSecretMask = "********";
inline constexpr std::size_t kShortestSecret = 6;
// Any piece this long of a registered secret is masked wherever it stands, so a secret cut,
// split or interrupted shows no piece of this length or longer.
inline constexpr std::size_t kSecretPiece = 8;
// A secret split by what was printed between its parts (a log prefix, lines of the other
// output stream) is looked for over this many lines. Whoever cuts lines from a longer text
// masks the text whole first, or at least this many lines more than it keeps.
inline constexpr int kSplitSecretLines = 8;

// Registered by an owner; each registration counts. A value longer than
// kLongestSecretBytes is refused: "Secret too long: {} bytes (at most 16384)". A new value
// is masked once this returns. The index of the secrets is built anew for a change, from
// the values held, in time and memory in proportion to their total size, outside every
// lock a scan or another call needs: only a call that adds a value while another builds
// waits, for the index that holds it.
[[nodiscard]] Status register_secret(std::string_view value);
inline constexpr std::size_t kLongestSecretBytes = 16 * 1024;
// Undoes one registration (a value also remembered stays). The tests, which share one
// registry per process, take their secrets off again with it.
void unregister_secret(std::string_view value);
// Registered for the rest of the process, however often it is remembered: secrets read
// from the configuration, which may come back in the gateway's output any time later. A
// value longer than kLongestSecretBytes is not (the panel writes none such there). A value
// already known changes nothing and never waits; a new one is masked once this returns, in
// every line written after it, whatever index another call is building (it waits for the
// index that holds it, as a registration does).
void remember_secret(std::string_view value);

// For the tests: called by each index build before it starts, outside every lock (an
// empty function for none), so a test can hold a build while other calls go on.
void set_index_build_hook(std::function<void()> hook);

// `text` with every registered secret replaced by kSecretMask. This is the one masker of
// the panel: every text taken from elsewhere goes through it whole before it is cut into
// lines or pieces. A secret is found in every shape the gateway may print it in:
// - as registered, and, for a registered value holding "%XX", decoded;
// - %-encoded, wholly or in part, with upper- or lower-case hex; with JSON escapes
//   ("\u0041", "\/");
// - in Base64, standard or URL-safe, alone or inside a longer encoded text (`Basic`
//   credentials "user:secret"): the whole Base64 word is masked;
// - as registered, in hexadecimal (lower or upper case) or in UTF-16 (either byte order);
// - wrapped over lines (a line break, and the indentation after it, anywhere inside it);
// - in parts: every piece of kSecretPiece bytes or more wherever it stands, and the shorter
//   start or end of a secret split over lines with other text between (a prefix, lines of
//   another stream; up to kSplitSecretLines lines apart).
// Each masked run on a line becomes one kSecretMask; the line breaks stay. The time is in
// proportion to the text whatever it holds (and however many secrets share a piece); the
// masker holds about one and a half times the text besides it and the answer, and reads the
// index in place when it starts, so that a scan and a registration never wait for each other.
std::string mask_secrets(std::string_view text);
// The same for lines of one text (a gateway's last lines): a secret split over two of them
// is masked in both.
std::vector<std::string> mask_secrets(const std::vector<std::string>& lines);

}  // namespace kestrun

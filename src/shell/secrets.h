#pragma once
// The secrets this process knows (the gateway token, service and proxy tokens, channel
// tokens), so that text copied from elsewhere — the gateway's output above all — can be
// masked before it reaches a log or the page.
//
// Whoever learns a secret registers it; `mask_secrets` replaces every registered value in
// a text with kSecretMask. Values shorter than kShortestSecret are not registered: masking
// them would blank ordinary words and still reveal nothing worth hiding.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Registered by an owner; each registration counts.
void register_secret(std::string_view value);
inline constexpr std::size_t kLongestSecretBytes = 16 * 1024;
// Undoes one registration (a value also remembered stays). The panel keeps what it
// registered for good; the tests, which share one registry per process, take their
// secrets off again with it.
void unregister_secret(std::string_view value);
// Registered for the rest of the process, however often it is remembered: secrets read
// from the configuration, which may come back in the gateway's output any time later.
void remember_secret(std::string_view value);
// `text` with every registered secret replaced by kSecretMask. This is the one masker of
// the panel: every text taken from elsewhere goes through it whole before it is cut into
// lines or pieces. A secret is found in every shape the gateway may print it in:
// - as registered, and, for a registered value holding "%XX", decoded;
// - %-encoded, wholly or in part, with upper- or lower-case hex; with JSON escapes
//   ("\u0041", "\/");
// - in Base64, standard or URL-safe, alone or inside a longer encoded text (`Basic`
//   credentials "user:secret"): the whole Base64 word is masked;
// - wrapped over lines (a line break, and the indentation after it, anywhere inside it);
// - in parts: every piece of kSecretPiece bytes or more wherever it stands, and the shorter
//   start or end of a secret split over lines with other text between (a prefix, lines of
//   another stream; up to kSplitSecretLines lines apart).
// Each masked run on a line becomes one kSecretMask; the line breaks stay.
std::string mask_secrets(std::string_view text);
// The same for lines of one text (a gateway's last lines): a secret split over two of them
// is masked in both.
std::vector<std::string> mask_secrets(const std::vector<std::string>& lines);

}  // namespace kestrun

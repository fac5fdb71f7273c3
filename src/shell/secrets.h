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

// Registered by an owner, who may unregister it again (each registration counts).
void register_secret(std::string_view value);
void unregister_secret(std::string_view value);
// Registered for the rest of the process, however often it is remembered: secrets read
// from the configuration, which may come back in the gateway's output any time later.
void remember_secret(std::string_view value);
// `text` with every registered secret replaced by kSecretMask (longest first, so a
// secret that contains another is masked whole). A secret is found in every shape the
// gateway may print it in: as registered; %-encoded, wholly or in part, with upper- or
// lower-case hex (and, for a registered value holding "%XX", decoded); wrapped over lines
// (a line break, and the indentation after it, anywhere inside it). Each piece of it on a
// line becomes kSecretMask; the line breaks stay.
std::string mask_secrets(std::string_view text);
// The same for lines of one text (a gateway's last lines): a secret split over two of them
// is masked in both.
std::vector<std::string> mask_secrets(const std::vector<std::string>& lines);

}  // namespace kestrun

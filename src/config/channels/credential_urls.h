#pragma once
// The credential parts of the addresses a channel account holds: a webhook carries its
// secret in the address itself (a path segment, a query value, a user:password@), so the
// masker must learn those parts while the host, and the path's plain words, stay readable
// in the logs.
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::config {

// The pieces of every "scheme://…" address in `text` (an address ends at white space or a
// quote) that carry a credential:
// - the password of a "user:password@" (a user part without a password: the whole of it);
// - every path segment that looks like a credential rather than words: at least six
//   characters with a digit in it, or at least sixteen characters ("T0A1B2C3D", a
//   Discord webhook's id and token, a Feishu hook's UUID), unless it reads as words
//   (looks_like_words: "incoming-webhooks", "authentication-service", "oauth2-callback");
//   Telegram's "bot<token>" gives its token alone too;
// - every query or fragment value whose name is a credential's (is_credential_member:
//   "access_token", "key" …) or which looks like one by the path rule.
// Pieces shorter than the masker's shortest secret are not worth registering and may
// still be answered; the caller's registration drops them.
std::vector<std::string> url_credentials(std::string_view text);

// The words of a name or a piece of a path: split at '-', '_', '.', '~' and changes of case
// ("tokenType" → token, Type; "encodingAESKey" → encoding, AES, Key; "api_key" → api, key).
// Digits stay in the word they are in.
std::vector<std::string_view> words_of(std::string_view name);

// Whether a piece of a path reads as words, as a service names its paths, rather than as
// something drawn at random: every word of it (words_of) is letters with at most two digits
// after them, in lower case (two letters or more), capitalised (three or more) or in
// capitals (two to five), without a run of six consonants; a single letter only before
// digits ("v2").
bool looks_like_words(std::string_view piece);

}  // namespace kestrun::config

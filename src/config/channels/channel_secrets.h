#pragma once
// The channel credentials the panel hands to, or finds beside, the gateway's command line
// and the gateway itself, remembered by the log masker (shell/secrets.h) when the panel
// starts, before the command line runs and when the gateway is launched, so that the
// gateway echoing one (an "invalid token …" on its standard error, say) never carries it
// into a log or onto the page. Remembering a credential again costs nothing.
#include <string_view>

#include "base/outcome.h"

namespace kestrun::config {

// Registers the texts of `config`'s credential members (is_credential_member), nested
// objects and arrays included, and the credential parts of every address in any of its
// texts (credential_urls.h: a webhook's token in its path or query, a user:password@).
void register_channel_credentials(const json& config);

// The same for every channel entry and account of the gateway's configuration
// (`channels`), and the service token it holds, which passes take_service_token
// (service_token.h). A configuration that cannot be read registers nothing.
void register_configured_channel_credentials();

// Whether a member of that name holds a credential: a word of its name (credential_urls.h
// words_of) is or ends in "token", "secret", "password", "passwd", "passphrase", "jwt" or
// "credential", or their plural (any case: `botToken`, `accesstoken`, `credentials`; not
// `tokenizer` or `secretary`), or ends in "key" or "keys" (`apiKey`, `appKey`, `encryptKey`,
// `api_key`, `apikey`, `keys`; not `keywords`), and no word after the last such one says
// what it is about it (`tokenType`, `tokenUrl`, `secretName`, `passwordFile`,
// `tokenExpiresAt`: their values are words and addresses, "Bearer" say, that masking would
// blank everywhere). Below a credential member everything counts as part of it, but for
// members named so (`{"auth": {"type": "Bearer", "token": …}}` registers only the token).
bool is_credential_member(std::string_view name);

}  // namespace kestrun::config

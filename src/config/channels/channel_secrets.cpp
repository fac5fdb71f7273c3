#include "config/channels/channel_secrets.h"

#include <algorithm>

#include "base/ascii.h"
#include "config/channels/credential_urls.h"
#include "config/config_file.h"
#include "config/service_token.h"
#include "platform/text.h"
#include "shell/secrets.h"

namespace kestrun::config {

namespace {

// Deep enough for every layout the gateway has (channel → accounts → account → member);
// a deeper document registers nothing below this.
constexpr int kDeepest = 16;

// Words that make a member say something about a credential rather than hold it:
// `tokenType` ("Bearer"), `tokenUrl`, `secretName`, `passwordFile`, `keyHeader`,
// `tokenExpiresAt`.
constexpr std::string_view kDescriptors[] = {"type",   "kind",    "scheme", "url",   "uri",  "endpoint", "header",
                                             "prefix", "expiry",  "expires", "expiration", "ttl", "lifetime",
                                             "name",   "label",   "file",   "path",  "env",  "format",   "mode",
                                             "policy"};

bool is_descriptor(std::string_view word) {
    const auto lower = ascii_lower(word);
    return std::ranges::find(kDescriptors, std::string_view(lower)) != std::end(kDescriptors);
}

// Whether a word of a member's name is a credential mark: the mark itself or its plural,
// also ending a word written without a break (`accesstoken`, `clientsecret`); never a
// longer word that begins with one (`tokenizer`, `secretary`, `passwordless`), whose
// values are ordinary settings.
bool carries_mark(std::string_view word) {
    const auto lower = ascii_lower(word);
    std::string_view singular = lower;
    if (singular.ends_with('s')) singular.remove_suffix(1);
    for (std::string_view mark : {"token", "secret", "password", "passwd", "passphrase", "jwt", "credential"}) {
        if (std::string_view(lower).ends_with(mark) || singular.ends_with(mark)) return true;
    }
    // "key" ending a word: apiKey, appKey, encryptKey, encodingAESKey, api_key, apikey, keys,
    // keyId; not "keyword(s)", "keyboard" or "keyring", whose values are words that masking
    // would blank all over the logs.
    return lower.ends_with("key") || lower.ends_with("keys");
}

// Whether a member of a credential object tells about it (its `type`, `expiresAt`) rather
// than holding a part of it.
bool describes(std::string_view name) { return std::ranges::any_of(words_of(name), is_descriptor); }

void register_below(const json& value, bool credential, int depth) {
    if (depth > kDeepest) return;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (credential) remember_secret(text);
        // A webhook's address carries its secret whatever the member is called.
        for (const auto& piece : url_credentials(text)) remember_secret(piece);
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items())
            register_below(member, is_credential_member(name) || (credential && !describes(name)), depth + 1);
    } else if (value.is_array()) {
        for (const auto& element : value) register_below(element, credential, depth + 1);
    }
}

}  // namespace

bool is_credential_member(std::string_view name) {
    const auto words = words_of(name);
    const auto marked = std::ranges::find_if(words.rbegin(), words.rend(), carries_mark);
    // A word after the last mark that describes it: `tokenType`, `secretName`.
    return marked != words.rend() && std::none_of(words.rbegin(), marked, is_descriptor);
}

void register_channel_credentials(const json& config) { register_below(config, false, 0); }

void register_configured_channel_credentials() {
    auto document = read_gateway_config();
    if (!document || !document->is_object()) return;
    auto channels = document->find("channels");
    if (channels == document->end()) return;
    // The service token (the Kestrun channel's `jwt`, else the provider's `apiKey`) passes
    // the gate every service token passes (service_token.h).
    (void)take_service_token(configured_service_token().value_or(std::nullopt));
    register_below(*channels, false, 0);
}

}  // namespace kestrun::config

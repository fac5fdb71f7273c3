#include "config/channels/channel_secrets.h"

#include "base/ascii.h"
#include "config/channels/credential_urls.h"
#include "config/config_file.h"
#include "platform/text.h"
#include "shell/secrets.h"

namespace kestrun::config {

namespace {

// Deep enough for every layout the gateway has (channel → accounts → account → member);
// a deeper document registers nothing below this.
constexpr int kDeepest = 16;

void register_below(const json& value, bool credential, int depth) {
    if (depth > kDeepest) return;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (credential) remember_secret(text);
        // A webhook's address carries its secret whatever the member is called.
        for (const auto& piece : url_credentials(text)) remember_secret(piece);
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) register_below(member, credential || is_credential_member(name), depth + 1);
    } else if (value.is_array()) {
        for (const auto& element : value) register_below(element, credential, depth + 1);
    }
}

}  // namespace

bool is_credential_member(std::string_view name) {
    const auto lower = ascii_lower(name);
    for (std::string_view mark : {"token", "secret", "password", "passwd", "passphrase", "jwt", "credential"}) {
        if (lower.find(mark) != std::string::npos) return true;
    }
    // "key" ending a word: apiKey, appKey, encryptKey, encodingAESKey, api_key, apikey,
    // keys, keyId; not "keyword(s)", "keyboard" or "keyring", whose values are words that
    // masking would blank all over the logs.
    for (auto at = lower.find("key"); at != std::string::npos; at = lower.find("key", at + 1)) {
        auto next = at + 3;
        if (next < lower.size() && lower[next] == 's') ++next;
        if (next == lower.size() || !(name[next] >= 'a' && name[next] <= 'z')) return true;
    }
    return false;
}

void register_channel_credentials(const json& config) { register_below(config, false, 0); }

void register_configured_channel_credentials() {
    auto document = read_gateway_config();
    if (!document || !document->is_object()) return;
    auto channels = document->find("channels");
    if (channels != document->end()) register_channel_credentials(*channels);
}

}  // namespace kestrun::config

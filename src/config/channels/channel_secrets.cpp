#include "config/channels/channel_secrets.h"

#include "base/ascii.h"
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
        if (credential) remember_secret(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) register_below(member, credential || is_credential_member(name), depth + 1);
    } else if (value.is_array()) {
        for (const auto& element : value) register_below(element, credential, depth + 1);
    }
}

}  // namespace

bool is_credential_member(std::string_view name) {
    const auto lower = ascii_lower(name);
    for (std::string_view mark : {"token", "secret", "password", "jwt"}) {
        if (lower.find(mark) != std::string::npos) return true;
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

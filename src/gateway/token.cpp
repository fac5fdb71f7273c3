#include "gateway/token.h"

#include "base/json_text.h"
#include "config/channels/channel_secrets.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "config/container_dir.h"
#include "gateway/run_mode.h"
#include "platform/paths.h"
#include "shell/secrets.h"

namespace kestrun::gateway {

namespace {

// gateway.auth.token when it is a JSON string.
std::optional<std::string> token_in(const json& document) {
    if (!document.is_object()) return std::nullopt;
    const json* node = &document;
    for (const char* member : {"gateway", "auth"}) {
        auto it = node->find(member);
        if (it == node->end() || !it->is_object()) return std::nullopt;
        node = &*it;
    }
    auto token = node->find("token");
    if (token == node->end() || !token->is_string()) return std::nullopt;
    return token->get<std::string>();
}

std::optional<std::string> token_in_file(const std::filesystem::path& file) {
    auto bytes = config::read_bytes(file);
    if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return std::nullopt;
    auto document = parse_json_strict<json>(**bytes);
    if (!document) return std::nullopt;
    return token_in(*document);
}

std::optional<std::string> read_token() {
    // The container's token only while the gateway runs in a container: a stale entry
    // must not replace the native gateway's own token.
    if (read_run_mode().value_or(RunMode::Native) == RunMode::Container) {
        if (auto token = config::read_container_token("drumvale-gateway")) return token;
    }
    if (auto home = platform::home_dir()) {
        if (auto token = token_in_file(*home / ".drumvale" / "drumvale.json")) return token;
    }
    // The configuration the gateway itself runs with (DRUMVALE_STATE_DIR, drumvale.json5
    // and the other names): the token it checks is there.
    auto document = config::read_gateway_config();
    if (!document) return std::nullopt;
    return token_in(*document);
}

}  // namespace

std::optional<std::string> read_gateway_token() {
    auto token = read_token();
    if (token) remember_secret(*token);  // masked wherever the gateway's output is logged
    return token;
}

void register_gateway_secrets() {
    config::register_configured_channel_credentials();
    (void)read_gateway_token();
}

}  // namespace kestrun::gateway

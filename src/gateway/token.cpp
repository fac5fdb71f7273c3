#include "gateway/token.h"

#include "config/config_store.h"
#include "config/json_text.h"
#include "platform/paths.h"
#include "sandbox/container_dir.h"
#include "shell/secrets.h"

namespace kestrun::gateway {

namespace {

std::optional<std::string> read_token() {
    if (auto token = sandbox::read_container_token("drumvale-gateway")) return token;
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    auto bytes = config::detail::read_bytes(*home / ".drumvale" / "drumvale.json");
    if (!bytes || !*bytes || !config::is_valid_utf8(**bytes)) return std::nullopt;
    auto document = config::parse_json_strict<json>(**bytes);
    if (!document || !document->is_object()) return std::nullopt;
    const json* node = &*document;
    for (const char* member : {"gateway", "auth"}) {
        auto it = node->find(member);
        if (it == node->end() || !it->is_object()) return std::nullopt;
        node = &*it;
    }
    auto token = node->find("token");
    if (token == node->end() || !token->is_string()) return std::nullopt;
    return token->get<std::string>();
}

}  // namespace

std::optional<std::string> read_gateway_token() {
    auto token = read_token();
    if (token) register_secret(*token);  // masked wherever the gateway's output is logged
    return token;
}

}  // namespace kestrun::gateway

#pragma once
// What a start with the service token writes into the gateway configuration: the Kestrun
// delivery channel, and the service's model proxy as the only provider with the panel's
// fixed defaults for agents, the browser, commands, tools, skills, the control page's
// origins, group chats, the acpx plugin and session upkeep. Pure functions over the
// document; the steps that read and write the file are in ensure_token_steps.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::config {

// The skills every agent may use, in this order.
json bundled_skills_allowlist();

// Sets `channels.kestrun`: enabled, jwt, apiBase, mode "panel", and targets [] when
// missing. False (the document unusable, nothing to write) when the top level,
// `channels` or `channels.kestrun` exists and is not an object.
bool place_kestrun_channel(json& document, const std::string& token, const std::string& base_url);

// The number of routing targets the channel holds (0 when `targets` is not an array).
size_t kestrun_target_count(const json& document);

struct ProviderDefaults {
    std::string token;
    std::string base_url;       // the service's origin, without a trailing slash
    std::string user_timezone;  // an IANA name, or "UTC"
    // The agent list; nullopt keeps the document's `agents.list` when it is an array,
    // else the main agent alone.
    std::optional<json> agents_list;
    std::optional<std::string> skills_dir;      // set when the installed skills folder exists
    std::vector<std::string> allowed_origins;   // gateway.controlUi.allowedOrigins
    std::optional<std::string> xbird_package;   // the pinned npm package; nullopt: no server
};

// The proxy address: the base address followed by "/api/v1/proxy/v1".
std::string kestrun_proxy_url(std::string_view base_url);

// Writes the provider and the defaults into `document`. False (nothing to write) when
// the top level is not an object or null, or a member to be entered holds another kind.
bool place_provider_defaults(json& document, const ProviderDefaults& defaults);

// The origins the gateway's control page accepts: the window's page origin, and in
// debug builds the three local development servers.
std::vector<std::string> control_ui_origins();

// The xbird MCP server's package from the setting ACPX_XBIRD_PACKAGE when it names an
// exact version ("name@1.2.3", "@scope/name@1.2.3"); else nullopt after a warning line.
std::optional<std::string> pinned_xbird_package();

// True for "name@1.2.3" and "@scope/name@1.2.3" (an exact version, pre-release allowed).
bool is_pinned_package(std::string_view spec);

}  // namespace kestrun::config

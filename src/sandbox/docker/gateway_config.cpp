/*
 * Edits the container's drumvale.json for two jobs: putting the service token in place and
 * switching a plugin on. Both go through update_config, which hands the document to a callback
 * that answers Keep, Write or an error; an error leaves the file as it was. The token job branches
 * on whether the container file is also the gateway's own configuration: if so the token is just
 * renewed, otherwise provider, key and default model are laid down as well. A plugin goes into
 * drumvale.json first and into the panel's channel list after that.
 */
#include "sandbox/docker/gateway_config.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "config/config_store.h"
#include "config/container_dir.h"
#include "config/panel_channels.h"
#include "config/service_token.h"
#include "platform/process.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

namespace {

using config::Change;
namespace fs = std::filesystem;

// Made of the provider's key in models.providers, a slash and a model id, so it has to follow a
// change of the "kestrun" key or of the "gemini-3-flash" row in kestrun_provider.
constexpr std::string_view kDefaultModel = "kestrun/gemini-3-flash";

config::StoreOptions<json> config_options() {
    config::StoreOptions<json> options;
    options.texts.read = "Failed to read config: {}";
    options.texts.create_dir = "Failed to write config: {}";
    options.texts.write = "Failed to write config: {}";
    return options;
}

// Updates drumvale.json of the container configuration folder; the folder is never made.
Status update_config(const std::function<Result<Change>(json&)>& modify) {
    std::error_code ec;
    // A path that is missing, is a plain file or cannot be examined ends here with the same ENOENT
    // text, because `ec` is not looked at.
    if (!fs::is_directory(config::container_config_dir(), ec)) {
        return fail(fmt::format("Failed to write config: {}", platform::os_error_text(ENOENT)));
    }
    return config::ConfigStore::update<json>(config::container_config_file(), modify, config_options());
}

// The object member `key` of `parent`, created empty when missing; an error when it
// exists and is not an object (null counts as missing where `null_is_empty`).
Result<json*> object_member(json& parent, const std::string& key, const std::string& path, bool null_is_empty = false) {
    // `parent` must be an object or null: operator[] with a key throws on other kinds of value.
    // The pointer returned leads into the document, and callers keep it while they insert
    // elsewhere; that holds for objects stored node by node as in std::map, not for ordered_json,
    // whose vector moves its members.
    auto it = parent.find(key);
    if (it == parent.end() || (null_is_empty && it->is_null())) {
        parent[key] = json::object();
        return &parent[key];
    }
    if (!it->is_object()) return fail(fmt::format("Cannot navigate to: {}", path));
    return &*it;
}

// Builds the whole provider entry anew, so what an earlier entry held, extra models included, is
// gone once the caller assigns it.
json kestrun_provider(std::string_view token) {
    json models = json::array();
    const std::array<std::pair<const char*, const char*>, 6> table = {{{"claude-sonnet-4-5", "Claude Sonnet 4.5"},
                                                                       {"gpt-5.2", "GPT-5.2"},
                                                                       {"gemini-3-pro", "Gemini 3 Pro"},
                                                                       {"gemini-3-flash", "Gemini 3 Flash"},
                                                                       {"deepseek-chat", "DeepSeek V3"},
                                                                       {"auto", "Kestrun Auto"}}};
    // A braced list made up of pairs that start with a string becomes a JSON object, so the last
    // row turns into {"id": "auto", "name": "Kestrun Auto"}.
    for (const auto& [id, name] : table) models.push_back({{"id", id}, {"name", name}});
    return {{"baseUrl", settings::get("CONTAINER_PROXY_BASE_URL")},
            {"api", "openai-completions"},
            {"apiKey", token},
            {"models", std::move(models)}};
}

// The service token renewed where the start's pass put it, by the rule of the account
// switch (config/service_token.h): the Kestrun channel's `jwt`, the provider's key, and
// that of the memory search when it goes to the same proxy. The provider's models and
// address and the default model stay the pass's; nothing is created.
Result<Change> renew_kestrun_key(json& document, std::string_view token) {
    // With no document there is no holder to renew, and Keep avoids creating a file with nothing
    // but a token in it.
    if (document.is_null()) return Change::Keep;
    if (!document.is_object()) return fail("Cannot navigate to: models");
    static const json::json_pointer provider_at("/models/providers/kestrun");
    // contains() comes first because at() throws when the pointer leads nowhere; a missing
    // provider is no error here.
    if (document.contains(provider_at) && !document.at(provider_at).is_object())
        return fail("Cannot navigate to: models.providers.kestrun");
    return config::place_service_token(document, std::string(token));
}

// Without "agents" the whole chain down to `primary` is built in one assignment. Where the chain
// exists, just `primary` is replaced and its neighbours stay.
Result<Change> set_default_model(json& document) {
    auto agents = document.find("agents");
    if (agents == document.end()) {
        document["agents"] = {{"defaults", {{"model", {{"primary", kDefaultModel}}}}}};
        return Change::Write;
    }
    if (!agents->is_object() || !agents->contains("defaults")) return Change::Write;
    json* defaults = TRY(object_member(*agents, "defaults", "agents.defaults", true));
    // A null model counts as empty: {"model": null} becomes {"model": {"primary":
    // "kestrun/gemini-3-flash"}}. A model given as a plain string is an error instead of being
    // overwritten.
    json* model = TRY(object_member(*defaults, "model", "agents.defaults.model", true));
    (*model)["primary"] = kDefaultModel;
    return Change::Write;
}

// Drops both switches from the channel, whatever they held, and adds an enabled "default" account
// just when there is no `accounts` member. Accounts already set up are left untouched, even
// disabled ones.
Result<Change> open_channel(json& document, const std::string& name) {
    json* channels = TRY(object_member(document, "channels", "channels"));
    json* channel = TRY(object_member(*channels, name, "channels." + name));
    channel->erase("enabled");
    channel->erase("userEnabled");
    if (!channel->contains("accounts")) (*channel)["accounts"] = {{"default", {{"enabled", true}}}};
    return Change::Write;
}

Result<Change> enable_plugin(json& document, const std::string& name) {
    // object_member would turn a null document into an object and throw on an array or a string,
    // so anything but an object is refused up front.
    if (!document.is_object()) return fail("Cannot navigate to: plugins");
    json* plugins = TRY(object_member(document, "plugins", "plugins"));
    // A boolean already there is respected, so plugins.enabled = false stays false; a missing
    // value or one of another type becomes true.
    if (auto enabled = plugins->find("enabled"); enabled == plugins->end() || !enabled->is_boolean()) {
        (*plugins)["enabled"] = true;
    }
    if (auto deny = plugins->find("deny"); deny != plugins->end() && deny->is_array()) {
        // The comparison is by JSON value, so just a string equal to `name` matches. One
        // occurrence is removed: ["zalo", "line", "zalo"] becomes ["line", "zalo"] for "zalo".
        auto first = std::find(deny->begin(), deny->end(), json(name));
        if (first != deny->end()) {
            deny->erase(first);
            std::fprintf(stderr, "[Container] Removed %s from plugins.deny\n", name.c_str());
        }
    }
    json* entries = TRY(object_member(*plugins, "entries", "plugins.entries"));
    json* entry = TRY(object_member(*entries, name, "plugins.entries." + name));
    (*entry)["enabled"] = true;
    // A failure here fails the whole update, so the plugin edits above, made in memory, are not
    // written either.
    if (is_builtin_channel(name)) TRY(open_channel(document, name));
    return Change::Write;
}

}  // namespace

// The match is exact and case-sensitive: "slack" is built in, "Slack" is not.
bool is_builtin_channel(std::string_view name) {
    constexpr std::array<std::string_view, 10> builtin = {"slack",      "discord", "signal", "telegram", "whatsapp",
                                                          "googlechat", "line",    "matrix", "msteams",  "zalo"};
    return std::find(builtin.begin(), builtin.end(), name) != builtin.end();
}

Status initialize_drumvale_config(std::string_view token) {
    TRY(config::take_service_token(std::string(token)));  // masked before it is written; too long, refused
    if (config::container_config_is_gateway_config()) {
        return update_config([&](json& document) { return renew_kestrun_key(document, token); });
    }
    return update_config([&](json& document) -> Result<Change> {
        if (document.is_null()) document = json::object();
        if (!document.is_object()) return fail("Cannot navigate to: models");
        json* models = TRY(object_member(document, "models", "models"));
        json* providers = TRY(object_member(*models, "providers", "models.providers"));
        // `providers` is held across this call, which may add "agents" to the document. The
        // provider goes in next and the token is placed last, since the placing fills holders that
        // already exist.
        const auto default_model = TRY(set_default_model(document));
        (*providers)["kestrun"] = kestrun_provider(token);
        (void)config::place_service_token(document, std::string(token));  // the channel and the search
        return default_model;
    });
}

Status enable_gateway_plugins(std::string_view name) {
    const std::string plugin(name);
    // Returning on failure here keeps panel-channels.json from gaining a channel whose plugin was
    // not enabled.
    TRY(update_config([&](json& document) { return enable_plugin(document, plugin); }));
    (void)config::add_panel_channels(config::container_config_dir(), {plugin});
    std::fprintf(stderr, "[Container] Enabled channel plugin: %s\n", plugin.c_str());
    return {};
}

Status enable_gateway_plugins(const std::vector<std::string>& names) {
    // Each name is its own update of the file, so names before a failing one stay enabled and
    // those after it are not tried.
    for (const auto& name : names) TRY(enable_gateway_plugins(std::string_view(name)));
    return {};
}

}  // namespace kestrun::sandbox

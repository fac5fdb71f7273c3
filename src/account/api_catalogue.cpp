/*
 * Holds fixed tables of model APIs, integrations and built-in skills, and answers questions about
 * them. The longest path is get_missing_api_keys: it collects the providers that already have a
 * stored key, has enabled_skill_ids work out the active skills from the gateway configuration, and
 * then keeps the integration rows whose skill is active and whose provider has no key. The tables
 * never change after start-up, so the string views taken from them stay valid for the life of the
 * program.
 */
#include "account/api_catalogue.h"

#include <algorithm>
#include <set>

#include "account/panel_config.h"
#include "config/config_file.h"

namespace kestrun::account {

namespace {

struct SupportedApi {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view category;
    std::vector<std::string_view> models;  // empty: null
};

// Not constexpr, because the model lists allocate and such storage cannot outlive constant
// evaluation. The table is therefore filled during start-up, and an initializer of a global in
// another source file must not rely on it.
const SupportedApi kCatalogue[] = {
    {"anthropic", "Anthropic", "Claude 4.5 系列模型", "llm", {"claude-haiku-4-5", "claude-sonnet-4-5", "claude-opus-4-5"}},
    {"openai", "OpenAI", "GPT-5.2、o1、o3 系列模型", "llm", {"gpt-5.2", "gpt-5.2-mini", "o1", "o3-mini"}},
    {"google", "Google AI", "Gemini 3 系列模型", "llm", {"gemini-3-flash", "gemini-3-pro"}},
    {"deepseek", "DeepSeek", "DeepSeek V3、R1 模型", "llm", {"deepseek-chat", "deepseek-reasoner"}},
    {"wavespeed", "WaveSpeed", "图像和视频生成", "image", {}},
    {"flux", "Flux", "Flux 图像生成模型", "image", {"flux-pro", "flux-dev"}},
    {"doubao", "豆包 (Doubao)", "字节跳动豆包 Seed 1.8 系列", "llm",
     {"doubao-seed-1.8", "doubao-seed-1.8-thinking", "doubao-seed-code", "doubao-seed-1.6-lite"}},
    {"xai", "Grok (xAI)", "xAI Grok 4 系列模型", "llm", {"grok-4.1", "grok-4", "grok-3", "grok-3-mini"}},
    {"moonshot", "Kimi (Moonshot)", "月之暗面 Kimi K2.5 模型", "llm", {"kimi-k2.5", "moonshot-v1-128k"}},
};

struct Integration {
    std::string_view skill_id;
    IntegrationDisplay display;
    IntegrationSetup setup;
};

// Each provider here must be spelled exactly as the key is saved under it, since the comparison is
// by bytes; otherwise the key would be reported missing even after it was stored.
constexpr Integration kIntegrations[] = {
    {"hue", {"Philips Hue", "\U0001F4A1"}, {"philips-hue", "Philips Hue", "https://developers.meethue.com/"}},
    {"home-assistant",
     {"Home Assistant", "\U0001F3E0"},
     {"homeassistant", "Home Assistant", "https://www.home-assistant.io/"}},
    {"discord-api",
     {"Discord 消息", "\U0001F3AE"},
     {"discord", "Discord", "https://discord.com/developers/applications"}},
    {"slack-api", {"Slack 消息", "\U0001F4AC"}, {"slack", "Slack", "https://api.slack.com/apps"}},
    {"todoist",
     {"Todoist 任务", "\u2705"},
     {"todoist", "Todoist", "https://app.todoist.com/app/settings/integrations"}},
    {"linear", {"Linear 项目", "\U0001F4CB"}, {"linear", "Linear", "https://linear.app/settings/api"}},
    {"notion", {"Notion 笔记", "\U0001F4DD"}, {"notion", "Notion", "https://www.notion.so/my-integrations"}},
    {"spotify", {"Spotify 音乐", "\U0001F3B5"}, {"spotify", "Spotify", "https://developer.spotify.com/"}},
    {"elevenlabs", {"ElevenLabs 语音", "\U0001F399\uFE0F"}, {"elevenlabs", "ElevenLabs", "https://elevenlabs.io/"}},
};

// No name here has a row in kIntegrations, so a built-in by itself never leads to a missing key.
// Adding one that needs a key takes a row there as well.
constexpr std::string_view kBuiltinSkills[] = {"web-search", "web-fetch", "file-edit", "bash",  "computer-use",
                                               "memory",     "todos",     "calendar",  "email"};

// The match is exact and case-sensitive. The pointer refers to the static table and is null for a
// skill without a row.
const Integration* find_integration(std::string_view skill_id) {
    for (const auto& row : kIntegrations) {
        if (row.skill_id == skill_id) return &row;
    }
    return nullptr;
}

}  // namespace

ordered_json builtin_model_catalogue() {
    ordered_json out = ordered_json::array();
    for (const auto& api : kCatalogue) {
        ordered_json entry;
        entry["id"] = api.id;
        entry["name"] = api.name;
        entry["provider"] = api.id;
        entry["description"] = api.description;
        entry["category"] = api.category;
        // An API without listed models answers null instead of an empty array: "wavespeed" gives
        // null, "flux" gives its two names.
        if (api.models.empty()) {
            entry["models"] = nullptr;
        } else {
            entry["models"] = ordered_json::array();
            for (auto model : api.models) entry["models"].push_back(model);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Example: entries {"notion": {}, "hue": {"enabled": false}, "bash": true} with allowBundled
// ["bash", "email"] gives notion and bash from the entries, then email. The second bash is dropped
// as a duplicate.
std::vector<std::string> enabled_skill_ids(const json& document) {
    std::vector<std::string> enabled;
    // Stays null when the document is not an object or has no "skills" object; both sections below
    // are then skipped and all the built-ins are returned.
    const json* skills = nullptr;
    if (document.is_object()) {
        auto it = document.find("skills");
        if (it != document.end() && it->is_object()) skills = &*it;
    }
    std::vector<std::string> allowed;
    if (skills) {
        if (auto entries = skills->find("entries"); entries != skills->end() && entries->is_object()) {
            for (auto it = entries->begin(); it != entries->end(); ++it) {
                const json& value = it.value();
                // The order of the tests matters: the value is const, so looking up an absent key
                // with [] is not allowed, and get<bool> throws on another type. An "enabled" of 0,
                // null or "false" does not switch the skill off.
                const bool off = value.is_object() && value.contains("enabled") && value["enabled"].is_boolean() &&
                                 !value["enabled"].get<bool>();
                if (!off) enabled.push_back(it.key());
            }
        }
        if (auto bundled = skills->find("allowBundled"); bundled != skills->end() && bundled->is_array()) {
            for (const auto& item : *bundled) {
                // Other types are passed over, so a list such as [1, null] counts as empty and
                // restricts nothing.
                if (item.is_string()) allowed.push_back(item.get<std::string>());
            }
        }
    }
    for (auto builtin : kBuiltinSkills) {
        // An empty list means no restriction. A list that names only unknown skills is not empty
        // and keeps out every built-in.
        const bool allow = allowed.empty() || std::ranges::find(allowed, builtin) != allowed.end();
        if (allow && std::ranges::find(enabled, builtin) == enabled.end()) enabled.emplace_back(builtin);
    }
    return enabled;
}

std::optional<IntegrationDisplay> integration_display(std::string_view skill_id) {
    if (const auto* row = find_integration(skill_id)) return row->display;
    return std::nullopt;
}

std::optional<IntegrationSetup> integration_setup_url(std::string_view skill_id) {
    if (const auto* row = find_integration(skill_id)) return row->setup;
    return std::nullopt;
}

Result<ordered_json> get_missing_api_keys() {
    const auto config = TRY(load_panel_config());
    // The transparent comparator std::less<> lets contains take a string_view without building a
    // std::string for each lookup.
    std::set<std::string, std::less<>> stored;
    for (const auto& key : config.api_keys) stored.insert(key.provider);

    auto document = config::read_gateway_config();
    const auto enabled = enabled_skill_ids(document ? *document : json(nullptr));

    ordered_json out = ordered_json::array();
    for (const auto& row : kIntegrations) {
        if (std::ranges::find(enabled, row.skill_id) == enabled.end()) continue;
        // Both lookups are dereferenced unchecked below, which holds because the id comes from the
        // table they search. Skill ids must stay unique there, or a later row would be answered
        // with the first one's data.
        const auto display = integration_display(row.skill_id);
        const auto setup = integration_setup_url(row.skill_id);
        if (stored.contains(setup->provider)) continue;
        ordered_json entry;
        entry["skillId"] = row.skill_id;
        entry["skillName"] = display->name;
        entry["skillIcon"] = display->icon;
        entry["requiredProvider"] = setup->provider;
        entry["providerName"] = setup->provider_name;
        entry["setupUrl"] = setup->url;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace kestrun::account

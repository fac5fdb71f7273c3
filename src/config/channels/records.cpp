/*
 * Turns the channel and skill records into JSON objects and reads single members back out of
 * loosely shaped JSON. Each to_json starts from a new object, and ordered_json keeps insertion
 * order, so reordering the assignments reorders the answer. The JSON library finds the overloads
 * by the record's type, which is how an account inside a channel is converted.
 */
#include "config/channels/records.h"

#include "base/json_shape.h"

namespace kestrun::config {

namespace {

// Both branches are wrapped because the conditional operator needs one common type. An empty text
// stays "", distinct from null.
ordered_json text_or_null_json(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

void to_json(ordered_json& out, const ChannelAccount& account) {
    out = ordered_json::object();
    out["id"] = account.id;
    out["name"] = text_or_null_json(account.name);
    out["enabled"] = account.enabled;
    out["configured"] = account.configured;
    out["linked"] = account.linked;
    out["connected"] = account.connected;
}

void to_json(ordered_json& out, const ChannelInfo& info) {
    out = ordered_json::object();
    out["channel"] = info.channel;
    out["label"] = info.label;
    // Set before the loop, so a channel without accounts answers [] and not null.
    out["accounts"] = ordered_json::array();
    for (const auto& account : info.accounts) out["accounts"].push_back(account);
    out["default_account"] = text_or_null_json(info.default_account);
}

void to_json(ordered_json& out, const SkillInfo& skill) {
    out = ordered_json::object();
    out["name"] = skill.name;
    out["description"] = text_or_null_json(skill.description);
    out["enabled"] = skill.enabled;
    out["bundled"] = skill.bundled;
    out["has_dependencies"] = skill.has_dependencies;
    out["dependencies_installed"] = skill.dependencies_installed;
    out["path"] = text_or_null_json(skill.path);
    out["version"] = text_or_null_json(skill.version);
}

void to_json(ordered_json& out, const SkillDependency& dependency) {
    out = ordered_json::object();
    out["name"] = dependency.name;
    out["required"] = dependency.required;
    out["installed"] = dependency.installed;
    out["version"] = text_or_null_json(dependency.version);
}

// Nothing is converted: a member holding 5 gives nullopt, while "" gives an empty string.
std::optional<std::string> text_member(const json& object, std::string_view key) {
    const json* member = shape::find_member(object, key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// The number 1 and the text "true" are not booleans here and give `fallback`.
bool bool_member(const json& object, std::string_view key, bool fallback) {
    const json* member = shape::find_member(object, key);
    if (member == nullptr || !member->is_boolean()) return fallback;
    return member->get<bool>();
}

}  // namespace kestrun::config

#pragma once
// The records the channel and skill commands answer, sent with exactly these member names
// in this order (null for an absent text), and the lenient member reads with which the
// configuration and the gateway's outputs are turned into them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::config {

struct ChannelAccount {
    std::string id;
    std::optional<std::string> name = {};
    bool enabled = true;
    bool configured = false;
    bool linked = false;
    bool connected = false;
};

struct ChannelInfo {
    std::string channel;
    std::string label;
    std::vector<ChannelAccount> accounts;
    std::optional<std::string> default_account = {};
};

struct SkillInfo {
    std::string name;
    std::optional<std::string> description = {};
    bool enabled = true;
    bool bundled = false;
    bool has_dependencies = false;
    bool dependencies_installed = true;
    std::optional<std::string> path = {};
    std::optional<std::string> version = {};
};

struct SkillDependency {
    std::string name;
    bool required = true;
    bool installed = false;
    std::optional<std::string> version = {};
};

void to_json(ordered_json& out, const ChannelAccount& account);
void to_json(ordered_json& out, const ChannelInfo& info);
void to_json(ordered_json& out, const SkillInfo& skill);
void to_json(ordered_json& out, const SkillDependency& dependency);

// Lenient reads of a member of `object` (which need not be an object): the member's
// value when it has the kind asked for, else the default (missing, null or another kind).
std::optional<std::string> text_member(const json& object, std::string_view key);
bool bool_member(const json& object, std::string_view key, bool fallback);

}  // namespace kestrun::config

/*
 * Builds skill lists from the configuration document or from the gateway's JSON output, and
 * changes skill switches in the configuration. The live listing falls back to the configuration
 * when the run, its exit status or the parsing fails, while the lookup by name reads the
 * configuration alone. Functions that put a skill name on the command line validate it before the
 * run. Both writers reach the `skills` object through skills_section, inside an update that holds
 * the file's lock.
 */
#include "config/channels/skills.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_limits.h"
#include "base/json_shape.h"
#include "config/channels/catalogue.h"
#include "config/channels/gateway_cli.h"
#include "config/config_file.h"
#include "platform/text.h"

namespace kestrun::config {

namespace {

// Elements that are not texts are skipped, so [1, null] comes out empty just like a missing list,
// and skills_from_config takes an empty result as no restriction.
std::vector<std::string> allowed_bundled(const json& config) {
    std::vector<std::string> allowed;
    const json* section = shape::find_member(config, "skills");
    const json* list = section ? shape::find_member(*section, "allowBundled") : nullptr;
    if (list == nullptr || !list->is_array()) return allowed;
    for (const auto& element : *list) {
        if (element.is_string()) allowed.push_back(element.get<std::string>());
    }
    return allowed;
}

// Creates `skills` when missing; the object, or none when `skills` is something else.
json* skills_section(json& config) {
    // Must come first: indexing an array by a member name throws, and indexing null would silently
    // turn the document into an object.
    if (!config.is_object()) return nullptr;
    if (!config.contains("skills")) config["skills"] = json::object();
    json& skills = config["skills"];
    return skills.is_object() ? &skills : nullptr;
}

}  // namespace

// An entry in the configuration takes precedence over the built-in of the same name. With
// `entries` {"bash": {"enabled": false}} and `allowBundled` ["email"], bash appears once, disabled
// and not marked bundled, email is enabled, and the other seven built-ins are disabled.
std::vector<SkillInfo> skills_from_config(const json& config) {
    std::vector<SkillInfo> skills;
    if (!config.is_object()) {
        // A document such as null or [] still yields the built-in skills, all enabled by the
        // record's default.
        for (auto name : kBundledSkills) skills.push_back(SkillInfo{.name = std::string(name), .bundled = true});
        return skills;
    }
    const json* section = shape::find_member(config, "skills");
    const json* entries = section ? shape::find_member(*section, "entries") : nullptr;
    if (entries != nullptr && entries->is_object()) {
        for (const auto& [key, entry] : entries->items()) {
            // The entry need not be an object: null gives an enabled skill without a path.
            skills.push_back(SkillInfo{.name = key,
                                       .enabled = bool_member(entry, "enabled", true),
                                       .path = text_member(entry, "path")});
        }
    }
    const auto allowed = allowed_bundled(config);
    for (auto name : kBundledSkills) {
        if (std::any_of(skills.begin(), skills.end(), [&](const SkillInfo& s) { return s.name == name; })) continue;
        const bool enabled = allowed.empty() || std::find(allowed.begin(), allowed.end(), name) != allowed.end();
        skills.push_back(SkillInfo{.name = std::string(name), .enabled = enabled, .bundled = true});
    }
    return skills;
}

Result<std::vector<SkillInfo>> list_configured_skills() { return skills_from_config(TRY(read_gateway_config())); }

// Text that is not JSON is an error, but JSON of another shape, such as {}, is an empty list.
// list_skills_live therefore falls back to the configuration in the first case and answers an
// empty list in the second.
Result<std::vector<SkillInfo>> parse_skills_list(std::string_view text) {
    auto parsed = parse_json_limited<json>(text);
    if (!parsed) return fail(fmt::format("Failed to parse skills: {}", parsed.error()));
    std::vector<SkillInfo> skills;
    if (!parsed->is_array()) return skills;
    for (const auto& element : *parsed) {
        auto name = text_member(element, "name");
        if (!name) continue;
        // The values are positional and must follow the member order of SkillInfo; two swapped
        // booleans would still compile.
        skills.push_back(SkillInfo{*name, text_member(element, "description"), bool_member(element, "enabled", true),
                                   bool_member(element, "bundled", false),
                                   bool_member(element, "hasDependencies", false),
                                   bool_member(element, "dependenciesInstalled", true), text_member(element, "path"),
                                   text_member(element, "version")});
    }
    return skills;
}

Result<std::vector<SkillInfo>> list_skills_live(const App& app) {
    auto run = run_gateway_cli(app, {"skills", "list", "--json"}, gateway_cli_limits().listing_seconds, "[Skills]");
    if (run && run->status.success()) {
        if (auto parsed = parse_skills_list(platform::utf8_lossy(run->out))) return parsed;
    }
    return list_configured_skills();
}

Result<SkillInfo> get_skill_info(const std::string& name) {
    // The list belongs to this loop alone, so the match can be moved out. It includes the built-in
    // skills, so their names are found even when the configuration does not mention them.
    for (auto& skill : TRY(list_configured_skills())) {
        if (skill.name == name) return std::move(skill);
    }
    return fail(fmt::format("Skill not found: {}", name));
}

Result<std::vector<SkillDependency>> get_skill_dependencies(const App& app, const std::string& name) {
    TRY(validate_skill_name(name));
    auto run = run_gateway_cli(app, {"skills", "info", name, "--json"}, gateway_cli_limits().listing_seconds,
                               "[Skills]");
    std::vector<SkillDependency> dependencies;
    if (!run || !run->status.success()) return dependencies;
    auto parsed = parse_json_limited<json>(platform::utf8_lossy(run->out));
    if (!parsed) return fail(fmt::format("Failed to parse skill info: {}", parsed.error()));
    const json* listed = shape::find_member(*parsed, "dependencies");
    if (listed == nullptr || !listed->is_array()) return dependencies;
    for (const auto& element : *listed) {
        auto dependency = text_member(element, "name");
        if (!dependency) continue;
        // A dependency that gives only its name counts as required and not installed.
        dependencies.push_back(SkillDependency{*dependency, bool_member(element, "required", true),
                                               bool_member(element, "installed", false),
                                               text_member(element, "version")});
    }
    return dependencies;
}

Result<std::string> install_skill_deps(const App& app, const std::string& name) {
    TRY(validate_skill_name(name));
    auto run = run_gateway_cli(app, {"skills", "install-deps", name}, gateway_cli_limits().install_deps_seconds,
                               "[Skills]");
    if (!run) {
        // The time-out text is already a full message and goes out without the prefix that other
        // run errors get.
        if (run.error().kind == RunErrorKind::TimedOut) return fail(run.error().text);
        return fail(fmt::format("Failed to run command: {}", run.error().text));
    }
    if (!run->status.success()) {
        return fail(fmt::format("Failed to install dependencies: {}", platform::utf8_lossy(run->err)));
    }
    return std::string("Dependencies installed successfully");
}

Status set_skill_enabled(const std::string& name, bool enabled) {
    return update_gateway_config(
        [&](json& config) -> Result<Change> {
            json* skills = skills_section(config);
            if (skills == nullptr) return Change::Write;
            if (!skills->contains("entries")) (*skills)["entries"] = json::object();
            json& entries = (*skills)["entries"];
            if (!entries.is_object()) return Change::Write;
            // Indexing adds null for an unknown name, which the else branch then replaces with an
            // object. An existing object keeps its other members, so a `path` stays beside the new
            // `enabled`.
            json& entry = entries[name];
            if (entry.is_object()) {
                entry["enabled"] = enabled;
            } else {
                entry = json{{"enabled", enabled}};
            }
            return Change::Write;
        },
        Backup::Copy);
}

Status set_bundled_skills_allowlist(const std::vector<std::string>& skills) {
    return update_gateway_config(
        [&](json& config) -> Result<Change> {
            // Replaces the whole list. Storing [] enables every built-in skill that has no entry
            // of its own, since skills_from_config reads an empty list as no restriction.
            if (json* section = skills_section(config)) (*section)["allowBundled"] = skills;
            return Change::Write;
        },
        Backup::Copy);
}

}  // namespace kestrun::config

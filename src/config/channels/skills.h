#pragma once
// Skills: the gateway's nine built-in skills and those its configuration lists, read from
// the configuration or live from the gateway's command line; turned on and off, and the
// built-in ones allowed, in the configuration; dependencies asked for and installed
// through the command line.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "config/channels/records.h"
#include "shell/events.h"

namespace kestrun::config {

inline constexpr std::array<std::string_view, 9> kBundledSkills{
    "web-search", "web-fetch", "file-edit", "bash", "computer-use", "memory", "todos", "calendar", "email"};

// The skills of a configuration document: `skills.entries` in key order, then the
// built-in skills not listed there, enabled when `skills.allowBundled` (its texts) is
// empty or holds them.
std::vector<SkillInfo> skills_from_config(const json& config);

// skills_from_config over the configuration file; its read error unchanged.
Result<std::vector<SkillInfo>> list_configured_skills();

// The gateway's `skills list --json` output; "Failed to parse skills: {}".
Result<std::vector<SkillInfo>> parse_skills_list(std::string_view text);

// The gateway's list, else the configuration's, silently.
Result<std::vector<SkillInfo>> list_skills_live(const App& app);

// The configured skill of that exact name, else "Skill not found: {}".
Result<SkillInfo> get_skill_info(const std::string& name);

// The gateway's `skills info NAME --json` dependencies; [] when the run fails (time-out
// included); "Failed to parse skill info: {}" for output that is not JSON.
Result<std::vector<SkillDependency>> get_skill_dependencies(const App& app, const std::string& name);

// "skills install-deps NAME": "Dependencies installed successfully", else "Failed to run
// command: {}", "Command timed out after {}s", "Failed to install dependencies: {}".
Result<std::string> install_skill_deps(const App& app, const std::string& name);

// `skills.entries.<name>.enabled`; the file is written back in every case.
Status set_skill_enabled(const std::string& name, bool enabled);

// `skills.allowBundled` = the list as given; the file is written back in every case.
Status set_bundled_skills_allowlist(const std::vector<std::string>& skills);

}  // namespace kestrun::config

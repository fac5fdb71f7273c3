// sync_config_agents and repair_config_agents: the agent list written into the gateway
// configuration file.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/json_shape.h"
#include "config/config_store.h"
#include "config/employee_agents.h"
#include "config/state_dir.h"
#include "config/step_report.h"
#include "platform/files.h"
#include "workspace/agents_list.h"

namespace kestrun::workspace {

namespace {

void warn_unchanged(std::string_view why) {
    config::report_line(fmt::format("[Employees] Agent list not written to the config: {}", why));
}

// `agents.list` set in `document`; false (nothing to write) when the document or its
// `agents` has another kind.
bool place_agents_list(json& document, json list) {
    if (document.is_null()) document = json::object();
    if (!document.is_object()) {
        warn_unchanged("its top level is not an object");
        return false;
    }
    json& agents = document["agents"];
    if (agents.is_null()) agents = json::object();
    if (!agents.is_object()) {
        warn_unchanged("its agents member is not an object");
        return false;
    }
    agents["list"] = std::move(list);
    return true;
}

// The configuration file read under its lock: nothing to read when the file is missing
// (`document` empty) or cannot be read as plain JSON (`unusable`).
struct LockedConfig {
    fs::path path;
    fs::path target;
    std::optional<config::WriteLock> guard;
    std::optional<json> document;
    bool unusable = false;
};

config::StoreOptions<json> agents_config_options() {
    config::StoreOptions<json> options;
    options.texts.serialise = "Failed to serialize config: {}";
    options.texts.write = "Failed to write config: {}";
    options.texts.create_dir = "Failed to write config: {}";
    return options;
}

Result<LockedConfig> lock_config() {
    LockedConfig config;
    config.path = TRY(config::gateway_config_path());
    if (!platform::path_exists(config.path)) return config;
    config.target = config::write_target(config.path);
    config.guard.emplace(TRY(config::lock_file(config.target, agents_config_options().texts)));
    auto loaded = config::load_value<json>(config.target);
    config.unusable = loaded.unusable != config::Unusable::No;
    config.document = std::move(loaded.value);  // none when removed meanwhile: nothing is created here
    return config;
}

bool has_entry(const json& list, const std::string& agent_id) {
    for (const auto& entry : list) {
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        if (id != entry.end() && *id == agent_id) return true;
    }
    return false;
}

// An entry of an employee that is gone: one whose removal was noted, or one of exactly the
// form the panel writes for an employee (as a cut removal of an earlier version left it).
bool is_gone_employee_entry(const json& entry, const std::vector<LocalEmployee>& employees,
                            const std::vector<std::string>& gone, const fs::path& state_dir) {
    const auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (id == entry.end() || !id->is_string()) return false;
    const auto& agent_id = id->get_ref<const std::string&>();
    if (agent_id == "main") return false;
    if (std::ranges::any_of(employees, [&](const LocalEmployee& e) { return e.agent_id == agent_id; })) return false;
    if (std::ranges::find(gone, agent_id) != gone.end()) return true;
    const auto skills = entry.find("skills");
    if (skills == entry.end()) return false;
    auto own = shape::read_strings(*skills);
    if (!own || own->empty()) return false;
    LocalEmployee written;
    written.agent_id = agent_id;
    written.skills = std::move(*own);
    return entry == employee_agent_entry(written, state_dir);
}

}  // namespace

Status sync_config_agents() {
    auto config = TRY(lock_config());
    if (config.unusable) {
        // The parser's text may quote the file, tokens included: only the file is named.
        warn_unchanged(fmt::format("{} cannot be read as plain JSON", config.path.filename().string()));
        return {};
    }
    if (!config.document) return {};

    auto list = TRY(build_agents_list());
    if (list.employees_error) return {};  // keeps the configuration's list
    if (!place_agents_list(*config.document, std::move(list.entries))) return {};
    return config::write_locked(config.target, *config.document, agents_config_options());
}

Status repair_config_agents(const std::vector<LocalEmployee>& employees, const std::vector<std::string>& gone) {
    auto config = TRY(lock_config());
    if (!config.document) return {};
    json& document = *config.document;
    if (document.is_null()) document = json::object();
    if (!document.is_object()) return {};
    const auto agents = document.find("agents");
    const bool has_agents = agents != document.end() && !agents->is_null();
    if (has_agents && !agents->is_object()) return {};
    const auto list = has_agents ? agents->find("list") : document.end();
    const bool has_list = has_agents && list != agents->end() && !list->is_null();
    if (has_list && !list->is_array()) return {};

    const auto state_dir = TRY(config::gateway_state_dir());
    json repaired = json::array();
    size_t dropped = 0;
    for (const auto& entry : has_list ? *list : json::array({config::main_agent_entry()})) {
        if (is_gone_employee_entry(entry, employees, gone, state_dir)) {
            ++dropped;
        } else {
            repaired.push_back(entry);
        }
    }
    size_t added = 0;
    for (const auto& employee : employees) {
        if (has_entry(repaired, employee.agent_id)) continue;
        repaired.push_back(employee_agent_entry(employee, state_dir));
        ++added;
    }
    if (dropped == 0 && added == 0) return {};
    document["agents"]["list"] = std::move(repaired);
    TRY(config::write_locked(config.target, document, agents_config_options()));
    config::report_line(fmt::format("[Employees] Agent list put in step with employees.json: {} added, {} removed",
                                    added, dropped));
    return {};
}

}  // namespace kestrun::workspace

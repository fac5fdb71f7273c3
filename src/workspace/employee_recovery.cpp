#include "workspace/employee_recovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_shape.h"
#include "config/config_store.h"
#include "config/state_dir.h"
#include "config/step_report.h"
#include "platform/files.h"
#include "workspace/agents_list.h"

namespace kestrun::workspace {

namespace {

const config::StoreTexts kRemovalsTexts = {
    .read = "Failed to read employees-removing.json: {}",
    .parse = "Failed to parse employees-removing.json: {}",
    .create_dir = "Failed to write employees-removing.json: {}",
    .serialise = "Failed to write employees-removing.json: {}",
    .write = "Failed to write employees-removing.json: {}",
};

config::StoreOptions<json> removals_options() {
    config::StoreOptions<json> options;
    options.fresh = json::array();
    options.texts = kRemovalsTexts;
    return options;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::find(ids, id) != ids.end();
}

// Writes the noted ids (the caller holds the employees' lock, which guards this file too);
// none left removes the file.
Status save_removals(const std::vector<std::string>& ids) {
    const auto path = TRY(removals_path());
    if (ids.empty()) {
        auto removed = platform::remove_file(path);
        if (!removed && platform::link_info(path)) {
            return fail(config::detail::say(kRemovalsTexts.write, removed.error().message()));
        }
        return {};
    }
    return config::detail::write_locked(config::detail::write_target(path), json(ids), removals_options());
}

}  // namespace

Result<fs::path> removals_path() { return TRY(config::gateway_state_dir()) / "employees-removing.json"; }

std::vector<std::string> load_removals() {
    const auto path = removals_path();
    if (!path) return {};
    auto value = config::ConfigStore::load<json>(*path, removals_options());
    auto ids = value ? shape::read_strings(*value) : Result<std::vector<std::string>>(fail(value.error()));
    if (!ids) {
        config::report_line(fmt::format("[Employees] Removals noted in {} are not finished: {}",
                                        path->filename().string(), ids.error()));
        return {};
    }
    return std::move(*ids);
}

Status note_removal(const std::string& agent_id) {
    auto ids = load_removals();
    if (contains(ids, agent_id)) return {};
    ids.push_back(agent_id);
    return save_removals(ids);
}

Status forget_removal(const std::string& agent_id) {
    auto ids = load_removals();
    if (!contains(ids, agent_id)) return {};
    std::erase(ids, agent_id);
    return save_removals(ids);
}

Status finish_employee_changes() {
    const auto noted_file = TRY(removals_path());
    const bool noted_exists = platform::link_info(noted_file).has_value();
    const auto noted = load_removals();
    auto employees = TRY(load_local_employees());
    // Only agent ids name a folder to delete; anything else in the note goes with it.
    std::vector<std::string> gone;
    for (const auto& id : noted) {
        if (is_valid_agent_id(id) && !contains(gone, id)) gone.push_back(id);
    }

    const auto stored = employees.size();
    std::erase_if(employees, [&](const LocalEmployee& e) { return contains(gone, e.agent_id); });
    if (employees.size() != stored) TRY(save_local_employees(employees));
    TRY(repair_config_agents(employees, gone));
    for (const auto& id : gone) {
        TRY(remove_agent_workspace(id));
        config::report_line(fmt::format("[Employees] Finished removing local employee agent_id={}", id));
    }
    if (noted_exists) TRY(save_removals({}));
    return {};
}

Status finish_noted_removals() {
    const auto noted_file = TRY(removals_path());
    if (!platform::link_info(noted_file)) return {};
    return finish_employee_changes();
}

Status reconcile_local_employees() {
    const auto employees_file = TRY(employees_json_path());
    const auto removals = TRY(removals_path());
    if (!platform::path_exists(employees_file) && !platform::path_exists(removals)) return {};
    const auto held = TRY(hold_employees());
    return finish_employee_changes();
}

}  // namespace kestrun::workspace

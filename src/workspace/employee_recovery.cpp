#include "workspace/employee_recovery.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/json_shape.h"
#include "config/config_file.h"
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
            return fail(config::store_text(kRemovalsTexts.write, removed.error().message()));
        }
        return {};
    }
    return config::write_locked(config::write_target(path), json(ids), removals_options());
}

// An add cut between the agent folder and the record leaves agents/<id> holding what the
// add makes and nothing else: its `workspace`, SOUL.md in it (or a replacement of it that
// the kill left half written), any of them still missing. Links and every other entry
// make it somebody's folder.
constexpr std::string_view kSoulReplacement = ".SOUL.md.tmp-";

bool holds_only(const fs::path& folder, const std::function<bool(const std::string&, fs::file_type)>& made) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec || !made(it->path().filename().string(), type)) return false;
    }
    return !ec;
}

bool made_by_an_add(const fs::path& folder) {
    const auto info = platform::link_info(folder);
    if (!info || info->kind != platform::FileKind::Directory) return false;
    const auto workspace = folder / "workspace";
    return holds_only(folder, [](const std::string& name, fs::file_type type) {
               return name == "workspace" && type == fs::file_type::directory;
           }) &&
           (!platform::link_info(workspace) ||
            holds_only(workspace, [](const std::string& name, fs::file_type type) {
                return type == fs::file_type::regular && (name == "SOUL.md" || name.starts_with(kSoulReplacement));
            }));
}

// The agent folders that look left by a cut add, by their contents alone. None when
// `agents` is missing or is not a folder of its own (a link is never walked).
std::vector<std::string> folders_of_cut_adds(const fs::path& agents) {
    std::vector<std::string> ids;
    const auto info = platform::link_info(agents);
    if (!info || info->kind != platform::FileKind::Directory) return ids;
    std::error_code ec;
    for (fs::directory_iterator it(agents, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto id = it->path().filename().string();
        if (is_valid_agent_id(id) && made_by_an_add(it->path())) ids.push_back(std::move(id));
    }
    return ids;
}

// The ids of the configuration's `agents.list`; nothing when the configuration cannot be
// read, or its agents are of a form not known here, so that no agent of it is mistaken
// for an orphan. A missing configuration names none.
std::optional<std::vector<std::string>> configured_agent_ids() {
    auto document = config::read_gateway_config();
    if (!document) return std::nullopt;
    std::vector<std::string> ids;
    if (document->is_null() || (document->is_object() && !document->contains("agents"))) return ids;
    if (!document->is_object() || !(*document)["agents"].is_object()) return std::nullopt;
    const auto& agents = (*document)["agents"];
    const auto list = agents.find("list");
    if (list == agents.end() || list->is_null()) return ids;
    if (!list->is_array()) return std::nullopt;
    for (const auto& entry : *list) {
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

// Deletes what the add made, one known name after another; a folder that holds anything
// more by now stays (a folder is only removed when empty).
Status remove_cut_add(const fs::path& folder) {
    const auto workspace = folder / "workspace";
    (void)platform::remove_stale_replacements(workspace / "SOUL.md");
    std::error_code ec;
    fs::remove(workspace / "SOUL.md", ec);
    if (!ec) fs::remove(workspace, ec);
    if (!ec) fs::remove(folder, ec);
    if (ec) return fail(fmt::format("Failed to remove agent workspace: {}", ec.message()));
    return {};
}

// The start's sweep (the caller holds the employees' lock): the folder of an id that is no
// employee's and no agent of the configuration, holding only what an add makes, goes.
Status remove_folders_of_cut_adds() {
    const auto agents = TRY(config::gateway_state_dir()) / "agents";
    auto candidates = folders_of_cut_adds(agents);
    if (candidates.empty()) return {};
    const auto employees = TRY(load_local_employees());
    const auto configured = configured_agent_ids();
    if (!configured) return {};
    for (const auto& id : candidates) {
        if (contains(*configured, id) ||
            std::ranges::any_of(employees, [&](const LocalEmployee& e) { return e.agent_id == id; }))
            continue;
        TRY(remove_cut_add(agents / id));
        config::report_line(fmt::format("[Employees] Removed agents/{} left by an add that did not finish", id));
    }
    return {};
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
    const bool changes = platform::path_exists(employees_file) || platform::path_exists(removals);
    if (!changes && folders_of_cut_adds(TRY(config::gateway_state_dir()) / "agents").empty()) return {};
    const auto held = TRY(hold_employees());
    if (changes) TRY(finish_employee_changes());
    return remove_folders_of_cut_adds();
}

}  // namespace kestrun::workspace

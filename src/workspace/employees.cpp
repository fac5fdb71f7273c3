#include "workspace/employees.h"

#include <fmt/format.h>

#include "base/json_shape.h"
#include "base/json_text.h"
#include "config/state_dir.h"
#include "platform/files.h"
#include "platform/text.h"
#include "workspace/workspace_walk.h"

namespace kestrun::workspace {

namespace {

const config::StoreTexts kEmployeesTexts = {
    .read = "Failed to read employees.json: {}",
    .parse = "Failed to parse employees.json: {}",
    .create_dir = "Failed to write employees.json: {}",
    .serialise = "Failed to serialize employees: {}",
    .write = "Failed to write employees.json: {}",
};

template <class J>
config::StoreOptions<J> employees_options() {
    config::StoreOptions<J> options;
    options.fresh = J::array();
    options.texts = kEmployeesTexts;
    return options;
}

Result<LocalEmployee> read_employee(const json& value) {
    TRY(shape::expect_struct(value, "LocalEmployee"));
    LocalEmployee employee;
    const std::pair<const char*, std::string*> texts[] = {
        {"device_id", &employee.device_id},
        {"agent_id", &employee.agent_id},
        {"name", &employee.name},
        {"specialty", &employee.specialty},
    };
    for (const auto& [key, field] : texts) {
        const json* member = TRY(shape::required_member(value, key));
        *field = TRY(shape::read_string(*member));
    }
    if (const json* skills = shape::find_member(value, "skills")) employee.skills = TRY(shape::read_strings(*skills));
    if (const json* owner = shape::find_member(value, "owner"); owner != nullptr && owner->is_string()) {
        employee.owner = owner->get<std::string>();
    }
    return employee;
}

}  // namespace

Result<fs::path> employees_json_path() { return TRY(config::gateway_state_dir()) / "employees.json"; }

ordered_json employee_record(const LocalEmployee& employee) {
    ordered_json record = {
        {"device_id", employee.device_id},
        {"agent_id", employee.agent_id},
        {"name", employee.name},
        {"specialty", employee.specialty},
    };
    if (!employee.skills.empty()) record["skills"] = employee.skills;
    if (!employee.owner.empty()) record["owner"] = employee.owner;
    return record;
}

Result<std::vector<LocalEmployee>> employees_from(const json& value) {
    TRY(shape::expect_sequence(value));
    std::vector<LocalEmployee> employees;
    employees.reserve(value.size());
    for (const auto& element : value) employees.push_back(TRY(read_employee(element)));
    return employees;
}

Result<std::vector<LocalEmployee>> load_local_employees() {
    const auto path = TRY(employees_json_path());
    const auto value = TRY(config::ConfigStore::load<json>(path, employees_options<json>()));
    auto employees = employees_from(value);
    if (!employees) return fail(config::store_text(kEmployeesTexts.parse, employees.error()));
    return employees;
}

Result<config::WriteLock> hold_employees() {
    const auto path = TRY(employees_json_path());
    return config::lock_file(config::write_target(path), kEmployeesTexts);
}

Status save_local_employees(const std::vector<LocalEmployee>& employees) {
    const auto path = TRY(employees_json_path());
    ordered_json records = ordered_json::array();
    for (const auto& employee : employees) records.push_back(employee_record(employee));
    return config::write_locked(config::write_target(path), records, employees_options<ordered_json>());
}

bool is_valid_agent_id(std::string_view agent_id) {
    if (agent_id.empty() || agent_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
        return false;
    }
    if (agent_id.back() == '.') return false;
    const auto trimmed = platform::trim_white_space(agent_id);
    if (trimmed.empty() || !agent_id.ends_with(trimmed)) return false;  // ends in white space
    return platform::to_lower(agent_id) != "main";
}

// Below the state folder, as on the workspace roads, every folder is opened relative to
// the one before and a link is refused, not followed: an `agents` or `agents/<id>/workspace`
// that is a link out of the state folder never gets a SOUL.md written through it (the
// agent has a shell and can plant one). A link in SOUL.md's own place is replaced by the
// new file. The state folder itself is taken as the user set it up.
Status create_agent_workspace(const std::string& agent_id, std::string_view soul_template) {
    const auto state = TRY(config::gateway_state_dir());
    auto workspace = open_workspace_folder(state, {"agents", agent_id, "workspace"}, MissingFolders::Create);
    if (!workspace) return fail(fmt::format("Failed to create agent workspace: {}", workspace.error()));
    (void)platform::remove_stale_replacements(state / "agents" / agent_id / "workspace" / "SOUL.md");  // a killed add's
    auto write_failed = [](const std::error_code& ec) { return fail(fmt::format("Failed to write SOUL.md: {}", ec.message())); };
    auto soul = platform::FileReplacement::begin(*workspace, "SOUL.md");
    if (!soul) return write_failed(soul.error());
    if (auto written = soul->write(soul_template); !written) return write_failed(written.error());
    if (auto committed = soul->commit(); !committed) return write_failed(committed.error());
    return {};
}

// An `agents` that is a link is refused too: deleting agents/<id> through it would delete
// a folder elsewhere. A link in agents/<id>'s place is removed itself, never followed.
Status remove_agent_workspace(const std::string& agent_id) {
    const auto state = TRY(config::gateway_state_dir());
    const auto agents = platform::link_info(state / "agents");
    if (agents && agents->kind == platform::FileKind::Link)
        return fail(fmt::format("Failed to remove agent workspace: {}", link_refusal("agents")));
    const auto folder = state / "agents" / agent_id;
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) return {};
    fs::remove_all(folder, ec);
    if (ec) return fail(fmt::format("Failed to remove agent workspace: {}", ec.message()));
    return {};
}

}  // namespace kestrun::workspace

#include "workspace/employee_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "config/step_report.h"
#include "gateway/account_token.h"
#include "platform/text.h"
#include "shell/command_results.h"
#include "workspace/agents_list.h"
#include "workspace/employee_recovery.h"
#include "workspace/employees.h"

namespace kestrun::workspace {

namespace {

Status check_agent_id(const std::string& agent_id) {
    if (!is_valid_agent_id(agent_id)) return fail(fmt::format("Invalid agent id: {}", agent_id));
    return {};
}

Status reached(const ChangePoint& after, std::string_view point) { return after ? after(point) : Status{}; }

// Whether the stored employee may be changed for `account`: only for its recorded owner.
Status check_owner(const LocalEmployee& stored, const std::string& account) {
    if (stored.owner.empty()) {
        return fail(fmt::format("Local employee {} has no recorded owner; it is kept", stored.agent_id));
    }
    if (account.empty() || ascii_lower(stored.owner) != ascii_lower(account)) {
        return fail(fmt::format("Local employee {} belongs to another account", stored.agent_id));
    }
    return {};
}

// An owner is an account: text of white space alone names none, and an employee recorded
// with it would be refused to every account for good.
Status check_owner_to_record(const std::string& owner) {
    if (platform::trim_white_space(owner).empty()) return fail("Invalid owner: the account is blank");
    return {};
}

// The account a call is made for: the one it names, else the one the panel follows.
std::string account_of_call(const std::optional<std::string>& named) {
    if (named) return *named;
    return gateway::followed_account_address().value_or("");
}

// A removal that an earlier kill left noted is finished before the next change begins; if
// it cannot be, the change goes on and the start tries again.
void finish_earlier_removals() {
    if (auto finished = finish_noted_removals(); !finished) {
        config::report_line(fmt::format("[Employees] An interrupted removal is not finished: {}", finished.error()));
    }
}

}  // namespace

// The workspace comes before the duplicate test: adding an employee again rewrites its
// SOUL.md with the new template and keeps the stored record. The record is saved only
// once the workspace is whole, and the agent list follows it.
Status add_local_employee(const NewEmployee& added, const ChangePoint& after) {
    TRY(check_agent_id(added.agent_id));
    // No owner at all records none (the employee takes one later); a blank one is refused.
    if (!added.owner.empty()) TRY(check_owner_to_record(added.owner));
    const auto held = TRY(hold_employees());
    finish_earlier_removals();
    auto employees = TRY(load_local_employees());
    auto stored = std::ranges::find_if(employees, [&](const auto& e) { return e.agent_id == added.agent_id; });
    if (stored != employees.end() && !stored->owner.empty()) TRY(check_owner(*stored, added.owner));
    TRY(forget_removal(added.agent_id));  // an unfinished removal of this id must not undo the add
    TRY(create_agent_workspace(added.agent_id, added.soul_template));
    TRY(reached(after, "workspace"));
    const std::string owner = ascii_lower(added.owner);
    if (stored == employees.end()) {
        employees.push_back({added.device_id, added.agent_id, added.name, added.specialty, added.skills, owner});
    } else if (stored->owner.empty()) {
        stored->owner = owner;
    }
    TRY(save_local_employees(employees));
    TRY(reached(after, "employees.json"));
    TRY(sync_config_agents());
    TRY(reached(after, "agents.list"));
    config::report_line(fmt::format("[Employees] Added local employee agent_id={}", added.agent_id));
    return {};
}

// The removal is noted first and the record dropped next, so a kill at any later point
// leaves an employee that is gone, whose agent and folder the start deletes. The folder
// goes last, also for an agent id that is not stored.
Status remove_local_employee(const std::string& agent_id, const std::string& account, const ChangePoint& after) {
    TRY(check_agent_id(agent_id));
    if (account.empty()) return fail(fmt::format("No account named for removing local employee {}", agent_id));
    const auto held = TRY(hold_employees());
    finish_earlier_removals();
    auto employees = TRY(load_local_employees());
    auto stored = std::ranges::find_if(employees, [&](const auto& e) { return e.agent_id == agent_id; });
    if (stored != employees.end()) TRY(check_owner(*stored, account));
    TRY(note_removal(agent_id));
    TRY(reached(after, "noted"));
    std::erase_if(employees, [&](const auto& e) { return e.agent_id == agent_id; });
    TRY(save_local_employees(employees));
    TRY(reached(after, "employees.json"));
    TRY(sync_config_agents());
    TRY(reached(after, "agents.list"));
    TRY(remove_agent_workspace(agent_id));
    TRY(reached(after, "workspace"));
    TRY(forget_removal(agent_id));
    config::report_line(fmt::format("[Employees] Removed local employee agent_id={}", agent_id));
    return {};
}

Result<ordered_json> list_local_employees() {
    const auto employees = TRY(load_local_employees());
    ordered_json records = ordered_json::array();
    for (const auto& employee : employees) records.push_back(employee_record(employee));
    return records;
}

Result<std::optional<std::string>> set_local_employee_owner(const std::string& device_id, const std::string& owner) {
    TRY(check_owner_to_record(owner));
    const auto held = TRY(hold_employees());
    auto employees = TRY(load_local_employees());
    auto found = std::ranges::find_if(employees, [&](const auto& e) { return e.device_id == device_id; });
    if (found == employees.end()) return std::optional<std::string>{};
    if (!found->owner.empty()) return std::optional<std::string>{found->owner};
    found->owner = ascii_lower(owner);
    TRY(save_local_employees(employees));
    config::report_line(fmt::format("[Employees] Recorded the owner of local employee agent_id={}", found->agent_id));
    return std::optional<std::string>{found->owner};
}

void register_employee_commands(CommandTable& table) {
    provide_employee_agents();
    table.at_start({"employees", [] {
                        if (auto done = reconcile_local_employees(); !done) {
                            config::report_line(fmt::format(
                                "[Employees] Interrupted changes are not finished: {}", done.error()));
                        }
                    }});
    table.add({"add_local_employee",
               Mode::Async,
               {text("deviceId"), text("agentId"), text("name"), text("soulTemplate"), text("specialty"),
                opt_text_list("skills"), opt_text("owner")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(add_local_employee({
                       .device_id = c.args.text("deviceId"),
                       .agent_id = c.args.text("agentId"),
                       .name = c.args.text("name"),
                       .soul_template = c.args.text("soulTemplate"),
                       .specialty = c.args.text("specialty"),
                       .skills = c.args.texts("skills"),
                       .owner = account_of_call(c.args.opt_text("owner")),
                   }));
               }});
    table.add({"remove_local_employee", Mode::Async, {text("agentId"), opt_text("account")},
               [](CommandContext& c) -> CommandResult {
                   return null_or_error(
                       remove_local_employee(c.args.text("agentId"), account_of_call(c.args.opt_text("account"))));
               }});
    table.add({"set_local_employee_owner", Mode::Async, {text("deviceId"), text("owner")},
               [](CommandContext& c) -> CommandResult {
                   auto owner = set_local_employee_owner(c.args.text("deviceId"), c.args.text("owner"));
                   if (!owner) return fail(owner.error());
                   if (!*owner) return nullptr;
                   return **owner;
               }});
    table.add({"list_local_employees", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return list_local_employees(); }});
}

}  // namespace kestrun::workspace

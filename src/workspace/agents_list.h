#pragma once
// The gateway configuration's agent list: the main agent first, then one entry per local
// employee with its workspace folder and skills. Written by the ensure pass of a start
// with the service token and by sync_config_agents after every employee change.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "workspace/employees.h"

namespace kestrun::workspace {

// The skills that come with a specialty (the role word, compared byte for byte), before
// the common six; empty for an unknown specialty.
std::span<const std::string_view> specialty_skills(std::string_view specialty);

// The employee's own skills when it has any; else its specialty's followed by "web-search",
// "web-fetch", "file-edit", "bash", "memory", "todos".
std::vector<std::string> employee_skills(const LocalEmployee& employee);

// One employee's entry: id, skills, subagents, workspace (<state folder>/agents/<id>/workspace).
json employee_agent_entry(const LocalEmployee& employee, const fs::path& state_dir);

struct AgentList {
    json entries;  // the main agent, then the employees in file order
    // Set when employees.json exists but cannot be read or parsed: `entries` then holds
    // the main agent alone, and writers keep the list the configuration has.
    std::optional<std::string> employees_error;
};

// Error: the state folder's ("Cannot find home directory"). An unusable employees.json is
// reported on standard error ("[Employees] ...") and in `employees_error`.
Result<AgentList> build_agents_list();

// Writes the list into the configuration file as `agents.list`, under the file's lock,
// with no json.bak copy. A missing file is not created; a file that is not plain JSON,
// whose top level is not an object (null counts as {}), or whose `agents` is neither an
// object nor null is left byte for byte, with an "[Employees]" warning line. An unusable
// employees.json leaves the file as it is too. Errors: the state folder's,
// "Failed to write config: {}".
Status sync_config_agents();

// Puts `agents.list` in step with `employees` after a cut change, touching employee
// entries only: drops the entries of the agent ids in `gone` and the entries of the exact
// form an employee's entry has (employee_agent_entry with its own skills) whose id is no
// employee's, then appends the entries of employees that have none. The main agent's entry
// and every entry made otherwise stay as they are; an absent list starts with the main
// agent. A missing file, one that sync_config_agents would leave, or a `list` that is not
// an array is left as it is, quietly. Writes only a change, with an "[Employees]" line.
// Errors: the state folder's, "Failed to write config: {}".
Status repair_config_agents(const std::vector<LocalEmployee>& employees, const std::vector<std::string>& gone);

// Gives the configuration's repair (config/employee_agents.h) this list, built under the
// employees' lock. Called when the employee commands are registered.
void provide_employee_agents();

}  // namespace kestrun::workspace

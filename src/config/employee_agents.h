#pragma once
// What the configuration's repair asks of the local employees (the workspace area, a floor
// above): the agents list built from employees.json, under the employees' lock. The
// workspace area fills it in when its commands are registered
// (workspace::provide_employee_agents); until then the list is the main agent alone.
#include <functional>
#include <optional>

#include "base/outcome.h"
#include "config/config_store.h"

namespace kestrun::config {

// {"allowAgents": ["*"]}: every agent may hand work to every other; the main agent's and
// each employee's "subagents".
json allow_all_subagents();

// {"id": "main", "subagents": {"allowAgents": ["*"]}}
json main_agent_entry();

struct EmployeeAgents {
    // Holds the employees' lock while the answer lives.
    std::function<Result<WriteLock>()> hold;
    // The main agent, then the employees; none when employees.json exists but cannot be
    // read (writers then keep the list the configuration has). Error: the state folder's.
    std::function<Result<std::optional<json>>()> list;
};

void set_employee_agents(EmployeeAgents source);
// The source in force. Safe from any thread.
EmployeeAgents employee_agents();

}  // namespace kestrun::config

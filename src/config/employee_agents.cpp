/*
 * Keeps one process-wide source of the agents list behind a mutex. Callers get a copy, so the
 * mutex is not held while the source's functions run.
 */
#include "config/employee_agents.h"

#include <mutex>

namespace kestrun::config {

namespace {

std::mutex source_mutex;

EmployeeAgents main_agent_only() {
    return {[]() -> Result<WriteLock> { return fail("No employees"); },
            []() -> Result<std::optional<json>> { return std::optional<json>(json::array({main_agent_entry()})); }};
}

EmployeeAgents& current_source() {
    // Built on first use; until it is replaced, its hold fails and its list still succeeds.
    static EmployeeAgents source = main_agent_only();
    return source;
}

}  // namespace

json allow_all_subagents() { return {{"allowAgents", json::array({"*"})}}; }

json main_agent_entry() { return {{"id", "main"}, {"subagents", allow_all_subagents()}}; }

void set_employee_agents(EmployeeAgents source) {
    std::lock_guard lock(source_mutex);
    current_source() = std::move(source);
}

EmployeeAgents employee_agents() {
    std::lock_guard lock(source_mutex);
    return current_source();
}

}  // namespace kestrun::config

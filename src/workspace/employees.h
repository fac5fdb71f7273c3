#pragma once
// The local employees: extra agents of the local gateway, one per employee device of the
// user at the service. employees.json in the gateway state folder keeps them in the order
// they were added; each has an agent workspace agents/<agent_id>/workspace holding its
// SOUL.md. Every change rewrites the configuration's agent list (agents_list.h).
//
// A change (load, change, save of employees.json, then the configuration sync) runs under
// the employees' lock, so overlapping commands (the interface's periodic employee sync and
// a notification) lose no record; the lock is ConfigStore's lock of employees.json. Its
// writes come in an order that the start can finish or leave harmless after a kill
// (employee_recovery.h).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "config/config_store.h"

namespace kestrun::workspace {

namespace fs = std::filesystem;

struct LocalEmployee {
    std::string device_id;
    std::string agent_id;
    std::string name;
    std::string specialty;
    std::vector<std::string> skills;  // empty: the specialty chooses the skills
    // The address (lower case) of the account the employee was made for; empty when no
    // owner was recorded (an employee stored before owners were). It never changes once set.
    std::string owner;
    bool operator==(const LocalEmployee&) const = default;
};

// <state folder>/employees.json.
Result<fs::path> employees_json_path();

// The record as stored and answered: device_id, agent_id, name, specialty, skills, owner in
// this order; skills and owner left out when empty (a reader that knows only the first five
// members ignores the owner).
ordered_json employee_record(const LocalEmployee& employee);

// The records of a parsed file. Strict reading: an array of objects each with the four texts and, optionally, skills as
// an array of texts and owner as a text (an owner of another kind counts as none; other
// members ignored). The error is the shape reader's text.
Result<std::vector<LocalEmployee>> employees_from(const json& value);

// The stored employees; an empty list when the file is missing. Errors
// "Failed to read employees.json: {}", "Failed to parse employees.json: {}".
Result<std::vector<LocalEmployee>> load_local_employees();

// The employees' lock (released when destroyed). Errors as the file's write error.
Result<config::WriteLock> hold_employees();

// Replaces employees.json; the caller holds the employees' lock. Errors
// "Failed to serialize employees: {}", "Failed to write employees.json: {}".
Status save_local_employees(const std::vector<LocalEmployee>& employees);

// An agent id names one folder under agents: not empty, no "/", "\", ":" or NUL, not
// ending in "." or white space, and not the main agent's "main" in any letter case.
bool is_valid_agent_id(std::string_view agent_id);

// agents/<agent_id>/workspace with SOUL.md holding `soul_template` byte for byte, reached
// without following a link below the state folder: a link in the place of `agents`,
// `agents/<agent_id>` or `workspace` is refused ("Failed to create agent workspace:
// workspace is a symbolic link"), one in SOUL.md's place replaced. Errors
// "Failed to create agent workspace: {}", "Failed to write SOUL.md: {}".
Status create_agent_workspace(const std::string& agent_id, std::string_view soul_template);

// Deletes agents/<agent_id> with everything in it, when it exists (a link there: the link
// alone). Error "Failed to remove agent workspace: {}", also when `agents` is a link
// ("agents is a symbolic link").
Status remove_agent_workspace(const std::string& agent_id);

// Called after each write of a change with the write's name; an error ends the change
// there, with everything before it done, as a kill at that point would (tests cut the
// changes at each point). Unset in the product.
using ChangePoint = std::function<Status(std::string_view point)>;

// The commands' bodies.
struct NewEmployee {
    std::string device_id;
    std::string agent_id;
    std::string name;
    std::string soul_template;
    std::string specialty;
    std::vector<std::string> skills;
    std::string owner;  // the account the add is made for; empty: not known
};
// An employee is changed only for its recorded owner: a stored record whose owner is
// another account than the one the call is made for (compared without letter case), or
// the call names none, is refused and left whole, its folder too: "Local employee {id}
// belongs to another account". One stored without an owner is nobody's to remove ("Local
// employee {id} has no recorded owner; it is kept").
//
// The stored record of an agent id keeps its owner; one stored without an owner takes
// `owner` when given. An add for another account than the recorded owner is refused
// before anything is written (it would hand the employee's soul to that account).
// Points: "workspace" (SOUL.md written), "employees.json" (the record saved),
// "agents.list" (the configuration synced).
Status add_local_employee(const NewEmployee& employee, const ChangePoint& after = {});
// `account`: the address of the account the removal is made for; an empty one is refused
// ("No account named for removing local employee {id}"). An agent id that is not stored
// has only its folder deleted.
// Points: "noted" (the removal noted, employee_recovery.h), "employees.json",
// "agents.list", "workspace" (the folder deleted).
Status remove_local_employee(const std::string& agent_id, const std::string& account, const ChangePoint& after = {});
Result<ordered_json> list_local_employees();
// Records `owner` (lower-cased) for the employee of `device_id` when it has none; an owner
// already recorded stays. Answers the owner the employee now has, or nullopt when no
// employee has that device id. Error "Invalid owner" for an empty owner.
Result<std::optional<std::string>> set_local_employee_owner(const std::string& device_id, const std::string& owner);

}  // namespace kestrun::workspace

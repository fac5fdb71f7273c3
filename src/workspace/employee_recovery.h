#pragma once
// Employee changes that a kill cannot leave half-done. employees.json is the truth: an
// employee exists once its record is saved and is gone once its record is dropped.
//
// - Adding writes the agent workspace with its SOUL.md, then the record, then the agent
//   list. Cut before the record, there is a workspace without a record (the next add of
//   that id takes it over; the start removes it while it holds nothing else); cut after
//   it, the employee is there with its workspace, and reconcile_local_employees puts its
//   agent into the list.
// - Removing first notes the agent id in "employees-removing.json", then drops the record,
//   the agent, the folder, and at last the note. Cut anywhere, the note says which removal
//   to finish, so only that agent's entry and folder are deleted.
//
// The panel's start runs reconcile_local_employees; every change first finishes the
// removals still noted. All of it under the employees' lock.
#include <string>
#include <vector>

#include "base/outcome.h"
#include "workspace/employees.h"

namespace kestrun::workspace {

// <state folder>/employees-removing.json: a JSON array of the agent ids whose removal has
// begun and not ended; removed when empty.
Result<fs::path> removals_path();

// The noted agent ids; none when the file is missing, or when it cannot be read as an
// array of texts (then said on standard error: "[Employees] Removals noted in ...").
std::vector<std::string> load_removals();

// Notes or forgets one removal (the caller holds the employees' lock); forgetting the last
// removes the file, and forgetting an id that is not noted writes nothing. Error
// "Failed to write employees-removing.json: {}".
Status note_removal(const std::string& agent_id);
Status forget_removal(const std::string& agent_id);

// Finishes every noted removal: the record dropped, the agent entry and the folder deleted,
// the note removed (a noted id that is no valid agent id deletes nothing). Then puts the
// configuration's agent list in step with employees.json (repair_config_agents,
// agents_list.h). The caller holds the employees' lock.
Status finish_employee_changes();
// finish_employee_changes when the note exists; nothing otherwise. Run by every change
// before it begins.
Status finish_noted_removals();

// The start's step, under the employees' lock: when employees.json or the note exists,
// finish_employee_changes; then an add cut before its record is swept away: the folder
// agents/<id> of an id that is no employee's nor named by the configuration's
// `agents.list`, and that holds nothing but what an add makes (its `workspace` with
// SOUL.md, or less), is deleted ("[Employees] Removed agents/{} left by an add that did not
// finish"). A folder holding anything else, a link, the main agent's folder and every
// folder while the configuration cannot be read stay. Nothing is read or written when
// there is neither a file nor such a folder.
Status reconcile_local_employees();

}  // namespace kestrun::workspace

/*
 * Puts the workspace functions in the command table as asynchronous commands. An entry declares
 * its arguments by name and its handler reads them by the same names, so the two must change
 * together. The handler then calls one workspace function and wraps its outcome as a command
 * result. No handler checks a path or keeps state: paths go on as they came, and a refusal comes
 * back as the function's error.
 */
#include "workspace/workspace_commands.h"

#include <chrono>

#include "shell/command_results.h"
#include "workspace/task_workspace.h"
#include "workspace/workspace_files.h"

namespace kestrun::workspace {

namespace {
CommandResult file_data(Result<WorkspaceFileData> data) {
    if (!data) return fail(std::move(data).error());
    return to_json(std::move(*data));
}
}  // namespace

void register_workspace_commands(CommandTable& table) {
    table.add({"list_workspace_files", Mode::Async, {text("dirPath")},
               [](CommandContext& c) -> CommandResult { return as_json(list_workspace_files(c.args.text("dirPath"))); }});
    table.add({"read_workspace_file", Mode::Async, {text("filePath")},
               [](CommandContext& c) -> CommandResult { return file_data(read_workspace_file(c.args.text("filePath"))); }});
    table.add({"write_workspace_text_file", Mode::Async, {text("filePath"), text("content")},
               [](CommandContext& c) -> CommandResult {
                   // The content goes on as a view into the arguments, not as a string of its own.
                   return null_or_error(write_workspace_text_file(c.args.text("filePath"), c.args.text_view("content")));
               }});
    table.add({"zip_workspace_files", Mode::Async, {text_list("filePaths"), text("zipFilename")},
               [](CommandContext& c) -> CommandResult {
                   return file_data(zip_workspace_files(c.args.texts("filePaths"), c.args.text("zipFilename")));
               }});
    table.add({"save_media_to_workspace", Mode::Async, {text("dataBase64"), text("filename")},
               [](CommandContext& c) -> CommandResult {
                   return as_json(save_media_to_workspace(c.args.text_view("dataBase64"), c.args.text("filename"),
                                                          std::chrono::system_clock::now()));
               }});
    table.add({"create_task_workspace", Mode::Async, {text("taskId")},
               [](CommandContext& c) -> CommandResult { return as_json(create_task_workspace(c.args.text("taskId"))); }});
    // The optional result tells a missing progress file from an empty one and from a failed read.
    table.add({"read_task_progress", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return text_or_null(read_task_progress()); }});
}

}  // namespace kestrun::workspace

/*
 * Connects the page's document, search tool and hardware commands to the functions that do the
 * work. Each handler is a thin adapter: it takes its arguments from the command context, calls one
 * workspace function and turns the outcome into a CommandResult. No state is kept between calls,
 * and every command is registered as Mode::Async.
 */
#include "workspace/documents/commands.h"

#include "shell/command_results.h"
#include "workspace/documents/doc_tools.h"
#include "workspace/documents/extract_document.h"
#include "workspace/hardware.h"
#include "workspace/search_tool/qmd.h"

namespace kestrun::workspace {

namespace {

// Gives an installation the same answer shape as check_doc_tools, so the page can read both alike;
// a failure carries the error text alone.
CommandResult catalogue_or_error(Result<std::vector<DocToolInfo>> rows) {
    if (!rows) return fail(rows.error());
    return catalogue_json(*rows);
}

}  // namespace

void register_document_commands(CommandTable& table) {
    table.add({"extract_document_text", Mode::Async, {text("dataBase64"), text("filename"), text("mimeType")},
               [](CommandContext& c) -> CommandResult {
                   // The Base64 text is taken as a view into the arguments held by the context, so
                   // the request must not outlive this call.
                   const DocumentRequest request{c.args.text_view("dataBase64"), c.args.text("filename"),
                                                 c.args.text("mimeType")};
                   auto options = default_extract_options();
                   // Ties the extraction's stop condition to the caller, so work can end once
                   // nobody waits for the text.
                   options.stop = c.caller_gone;
                   return extract_document_text(c.app, request, options);
               }});
    table.add({"check_doc_tools", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return catalogue_json(doc_tool_catalogue()); }});
    table.add({"install_doc_tools", Mode::Async, {}, [](CommandContext& c) -> CommandResult {
                   return catalogue_or_error(install_missing_doc_tools(c.app, default_doc_tool_roads()));
               }});
    table.add({"check_qmd_status", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return check_qmd_status(); }});
    // The China mirror switch is accepted for the page's sake; Bun and qmd come from
    // their pinned sources either way.
    table.add({"install_qmd", Mode::Async, {opt_bool("useChinaMirror")},
               [](CommandContext& c) -> CommandResult { return as_json(install_qmd(c.app)); }});
    table.add({"uninstall_qmd", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return null_or_error(uninstall_qmd()); }});
    // The mode is optional and passed on as such; setup_qmd_index deals with its absence.
    table.add({"setup_qmd_index", Mode::Async, {opt_text("mode")},
               [](CommandContext& c) -> CommandResult { return as_json(setup_qmd_index(c.args.opt_text("mode"))); }});
    table.add({"detect_hardware", Mode::Async, {},
               [](CommandContext&) -> CommandResult { return detect_hardware(default_hardware_sources()).to_json(); }});
}

}  // namespace kestrun::workspace

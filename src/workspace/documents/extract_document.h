#pragma once
// Document text extraction: a document sent as Base64 becomes plain text through the
// tool its kind calls for. A missing tool leads to one installation of the document
// tools and one more try.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "shell/events.h"
#include "workspace/documents/doc_tools.h"
#include "workspace/documents/extraction_tools.h"

namespace kestrun::workspace {

struct ExtractOptions {
    std::string system = std::string(build_system_name());
    // The whole extraction: every program, unpacking and download of one try (the setting
    // DOC_TOOL_TIMEOUT_SECS), counted once its tool's turn has come (not while it waits for
    // a slot). The try after an installation of missing tools has its own.
    std::chrono::milliseconds limit{30000};
    DocToolRoads roads = default_doc_tool_roads();
    // Called as each tool starts, before its time limit counts (tests).
    BeforeLimit before_limit;
    // The most text a tool hands over (the setting DOC_TEXT_MAX_BYTES); past it the text
    // is cut and says so.
    size_t max_text_bytes = kDefaultMaxTextBytes;
    // The most memory each tool may take; past it the call answers that the tool used more.
    uint64_t memory_limit_bytes = kToolMemoryLimit;
    // The slots the tools wait for: the panel's own, shared by every call.
    ToolSlots* slots = &ToolSlots::shared();
    // Requested once the caller's client has gone: the call leaves the queue for a slot,
    // its running tool is killed with its process group, no installation starts, and the
    // call answers kRunCancelled (which nobody reads).
    std::stop_token stop;
};

// The options from the settings.
ExtractOptions default_extract_options();

struct DocumentRequest {
    std::string_view data_base64;  // the caller's text, read in place (a document of megabytes)
    std::string filename;  // only its extension is used
    std::string mime_type;
};

// {text, chars, tool_used, auto_installed, truncated}. A text cut at the cap ends with
// cut_notice(cap) and has `truncated` true.
std::string cut_notice(size_t max_text_bytes);

Result<ordered_json> extract_document_text(const App& app, const DocumentRequest& request,
                                           const ExtractOptions& options);

}  // namespace kestrun::workspace

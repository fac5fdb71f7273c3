/*
 * Turns a Base64 document into a JSON answer holding its text. extract_document_text picks the
 * tool, decodes the bytes into a temporary file and runs the tool on it. When the tool is reported
 * missing, it installs the document tools and runs the same file through once more. Other failures
 * end the call at once with the tool's own message. The temporary file belongs to a TempDocument,
 * whose destructor removes it on every return path.
 */
#include "workspace/documents/extract_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "shell/logs.h"
#include "shell/settings.h"
#include "workspace/attachments.h"
#include "workspace/documents/document_kinds.h"
#include "workspace/documents/extraction_tools.h"

namespace kestrun::workspace {

namespace {

// The document's bytes in a file of this call alone: "kestrun-doc-<ms>-<pid>-<n>.<ext>" in
// the private temporary folder, created exclusively (0600, never through a link), removed
// when the call ends.
class TempDocument {
public:
    static Result<TempDocument> write(const std::string& ext, const std::string& bytes) {
        auto folder = platform::user_temp_dir();
        if (!folder) return fail(fmt::format("Failed to write temp file: {}", folder.error()));
        // Shared by all calls in the process, so two calls in the same millisecond still get
        // different names.
        static std::atomic<uint64_t> counter{0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // Only a name already taken leads to another round, with the next counter value in the
        // name; after 100 such retries the error is returned like any other.
        for (int attempt = 0;; ++attempt) {
            const auto path = *folder / fmt::format("kestrun-doc-{}-{}-{}.{}", ms, platform::current_process_id(),
                                                    counter.fetch_add(1), ext);
            auto file = platform::File::create(path, platform::Creation::Exclusive, platform::kPrivateFile);
            if (!file && file.error() == std::errc::file_exists && attempt < 100) continue;
            if (!file) return fail(fmt::format("Failed to write temp file: {}", file.error().message()));
            // Takes charge of the file before the first byte is written, so a failed write or
            // close also removes it.
            TempDocument document(path);
            if (auto written = file->write_all(bytes); !written) {
                return fail(fmt::format("Failed to write temp file: {}", written.error().message()));
            }
            // Closed explicitly because an error may only show up here, and so that the tool opens
            // a finished file.
            if (auto closed = file->close(); !closed) {
                return fail(fmt::format("Failed to write temp file: {}", closed.error().message()));
            }
            return document;
        }
    }
    // Empties the source's path, so the file is removed once, by the object that holds it last.
    TempDocument(TempDocument&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDocument& operator=(TempDocument&&) = delete;
    ~TempDocument() {
        if (!path_.empty()) (void)platform::remove_file(path_);
    }
    const fs::path& path() const { return path_; }

private:
    explicit TempDocument(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The decoded document in its file; its bytes are let go before any tool runs.
Result<TempDocument> write_document(const std::string& ext, std::string_view data_base64) {
    auto bytes = TRY(decode_attachment(data_base64));
    return TempDocument::write(ext, bytes);
}

ordered_json answer(ToolText read, const std::string& tool, bool auto_installed, size_t max_text_bytes) {
    if (read.cut) read.text += cut_notice(max_text_bytes);
    ordered_json result;
    // Taken after the notice is appended and before the text is moved away. It counts UTF-8 bytes,
    // so "é" adds 2.
    const auto chars = static_cast<uint64_t>(read.text.size());
    result["text"] = std::move(read.text);
    result["chars"] = chars;
    result["tool_used"] = tool;
    result["auto_installed"] = auto_installed;
    result["truncated"] = read.cut;
    return result;
}

// One try of the tool, with the whole of the time limit from now.
ToolResult read_with(const std::string& tool, const fs::path& document, const ExtractOptions& options) {
    ToolRun run{options.system, options.limit, options.before_limit};
    // A point in time rather than a length, so the steps of one try share it: if fetching catdoc
    // takes 12 s of 30 s, the program has 18 s left.
    run.deadline = std::chrono::steady_clock::now() + options.limit;
    run.max_text_bytes = options.max_text_bytes;
    run.memory_limit_bytes = options.memory_limit_bytes;
    run.slots = options.slots;
    run.stop = options.stop;
    return run_extraction_tool(tool, document, run);
}

}  // namespace

std::string cut_notice(size_t max_text_bytes) {
    return fmt::format("\n\n[Text cut: only the first {} bytes of the document's text were read]", max_text_bytes);
}

// Only the time limit and the text cap come from settings here; the other fields keep their
// defaults from ExtractOptions. A timeout setting of 100000 ends up as 86400 s, stored as 86400000
// ms.
ExtractOptions default_extract_options() {
    ExtractOptions options;
    // A day is far beyond any document; the cap keeps the sum below the clock's range.
    const auto seconds = std::min<uint64_t>(settings::number("DOC_TOOL_TIMEOUT_SECS", settings::IfZero::UseDefault), 86400);
    options.limit = std::chrono::seconds(seconds);
    // Beyond a gigabyte the cap would no longer keep the panel small.
    options.max_text_bytes = static_cast<size_t>(
        std::min<uint64_t>(settings::number("DOC_TEXT_MAX_BYTES", settings::IfZero::UseDefault), 1u << 30));
    return options;
}

Result<ordered_json> extract_document_text(const App& app, const DocumentRequest& request,
                                           const ExtractOptions& options) {
    // Decided before decoding, so an unsupported document costs no temporary file.
    auto kind = document_kind(request.mime_type, request.filename);
    if (!kind) {
        return fail(fmt::format("Unsupported document type: {} ({})", request.mime_type,
                                document_extension(request.filename)));
    }
    // Must outlive both tries, since the second one reads the same file.
    auto document = TRY(write_document(kind->temp_ext, request.data_base64));
    auto text = read_with(kind->tool, document.path(), options);
    if (text) return answer(std::move(*text), kind->tool, false, options.max_text_bytes);
    // A timeout, excess memory or a tool's own error would not be cured by installing, so only
    // Missing goes on.
    if (text.error().kind != ToolFailureKind::Missing) return fail(text.error().text);
    // The installation is not given the stop token, so this is the last point where a departed
    // client can prevent it.
    if (options.stop.stop_requested()) return fail(std::string(kRunCancelled));

    install_log(app, "info", fmt::format("[DocExtract] Tool '{}' not found, auto-installing...", kind->tool));
    if (auto installed = install_missing_doc_tools(app, options.roads); !installed) {
        return fail(fmt::format("Tool '{}' not found and auto-install failed: {}", kind->tool, installed.error()));
    }
    install_log(app, "info", "[DocExtract] Auto-install completed, retrying extraction...");
    // A successful installation does not prove that this tool is now present. If it is still
    // missing, the second try says so and its text becomes the error, without another
    // installation.
    auto retried = read_with(kind->tool, document.path(), options);
    if (!retried) return fail(retried.error().text);
    return answer(std::move(*retried), kind->tool, true, options.max_text_bytes);
}

}  // namespace kestrun::workspace

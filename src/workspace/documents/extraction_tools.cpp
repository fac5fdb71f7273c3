#include "workspace/documents/extraction_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "install/paths.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/runners.h"
#include "shell/settings.h"
#include "workspace/documents/doc_tools.h"
#include "workspace/documents/document_kinds.h"
#include "workspace/scratch_folder.h"

namespace kestrun::workspace {

namespace {

std::unexpected<ToolFailure> failed(std::string text) {
    return std::unexpected(ToolFailure{ToolFailureKind::Failed, std::move(text)});
}
std::unexpected<ToolFailure> missing(std::string_view tool) {
    return std::unexpected(ToolFailure{ToolFailureKind::Missing, fmt::format("{} not found. not installed", tool)});
}

// The texts of one kind of run: "{name} timed out after 30s", "{name} failed: {}", ...
struct RunTexts {
    std::string timed_out;
    std::string cannot_start;  // with the system's text in "{}"
};

// Starts the command and waits at most the limit; on expiry the program and everything it
// started are killed.
std::expected<Captured, ToolFailure> run_limited(const Command& command, const ToolRun& run, const RunTexts& texts) {
    auto child = platform::spawn(command);
    if (!child) return failed(fmt::format(fmt::runtime(texts.cannot_start), child.error()));
    if (run.before_limit) run.before_limit();
    auto captured = child->wait_captured(std::chrono::steady_clock::now() + run.limit);
    if (!captured) {
        child->kill_tree();
        return failed(texts.timed_out);
    }
    return std::move(*captured);
}

ToolResult run_program(std::string_view tool, Command command, const ToolRun& run) {
    const RunTexts texts{fmt::format("{} timed out after {}", tool, limit_text(run.limit)),
                         fmt::format("{} failed: {{}}", tool)};
    auto captured = run_limited(command, run, texts);
    if (!captured) return std::unexpected(captured.error());
    if (!captured->status.success()) return failed(fmt::format("{} error: {}", tool, platform::utf8_lossy(captured->err)));
    return platform::utf8_lossy(captured->out);
}

// Windows only: a build of catdoc fetched once into the install root's tools folder,
// and only when an expected digest is configured beside its address.
std::optional<fs::path> download_catdoc(const fs::path& target) {
    const auto url = settings::get("CATDOC_DOWNLOAD_URL");
    const auto digest = settings::get("CATDOC_SHA256");
    if (url.empty() || digest.empty()) return std::nullopt;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::nullopt;
    if (fs::exists(target, ec)) return target;
    std::cerr << "[DocExtract] Downloading catdoc.exe from " << url << '\n';
    platform::HttpDownload download;
    download.url = url;
    download.file = target;
    download.limits.total = std::chrono::seconds(30);
    download.expected_sha256 = digest;
    if (!platform::http_download(download)) return std::nullopt;  // a wrong digest keeps no file
    fs::permissions(target, platform::kExecutableFile, ec);
    if (ec) return std::nullopt;
    std::cerr << "[DocExtract] catdoc.exe saved to " << target.string() << '\n';
    return target;
}

std::optional<std::string> find_catdoc(const ToolRun& run) {
    if (run.system == "windows") {
        const auto bundled = install::app_data_dir() / "tools" / "catdoc.exe";
        std::error_code ec;
        if (fs::exists(bundled, ec)) return bundled.string();
        if (command_exists("catdoc")) return "catdoc";
        if (auto fetched = download_catdoc(bundled)) return fetched->string();
        return std::nullopt;
    }
    if (command_exists("catdoc")) return "catdoc";
    return std::nullopt;
}

// The program that unpacks on Windows: the system's tar, else `tar` from the search path.
std::string windows_tar() {
    const auto root = platform::env("SystemRoot").value_or("C:\\Windows");
    const auto system_tar = root + "\\System32\\tar.exe";
    std::error_code ec;
    return fs::exists(system_tar, ec) ? system_tar : "tar";
}

bool is_utf8(const std::string& bytes) { return platform::utf8_lossy(bytes) == bytes; }

// The slides below the unpack folder, by file name byte-wise, each followed by "\n".
std::string collect_slides(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    std::string text;
    for (const auto& entry : entries) {
        auto content = platform::read_regular_file(entry);
        if (!content || !is_utf8(content->data)) continue;
        text += content->data;
        text += '\n';
    }
    return text;
}

ToolResult unpack_with_tar(const fs::path& file, std::string_view member, const ToolRun& run) {
    auto scratch = ScratchFolder::make("kestrun-zip-");
    if (!scratch) return failed(fmt::format("zip extraction failed: {}", scratch.error()));
    const auto& folder = scratch->path();

    auto command = hidden_command(windows_tar());
    command.arg("-xf").arg(file.string()).arg("-C").arg(folder.string()).arg(std::string(member));
    // The exit code says nothing here: what was unpacked is what counts.
    [[maybe_unused]] auto unpacked =
        TRY(run_limited(command, run, {"zip extraction timed out", "zip extraction failed: {}"}));

    std::string xml;
    if (member.find('*') != std::string_view::npos) {
        xml = collect_slides(folder / fs::path(member).parent_path());
    } else {
        const auto path = folder / fs::path(member);
        std::error_code ec;
        if (fs::exists(path, ec)) {
            auto content = platform::read_regular_file(path);
            if (!content) return failed(fmt::format("Failed to read extracted XML: {}", content.error().message()));
            if (!is_utf8(content->data)) return failed("Failed to read extracted XML: stream did not contain valid UTF-8");
            xml = std::move(content->data);
        }
    }
    if (xml.empty()) return failed("No XML content extracted from archive");
    return xml_to_text(xml);
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
    return fmt::format("{}s", static_cast<double>(limit.count()) / 1000.0);
}

ToolResult extract_zip_xml_text(const fs::path& file, std::string_view member, const ToolRun& run) {
    if (run.system == "windows") return unpack_with_tar(file, member, run);
    auto command = hidden_command("unzip");
    command.arg("-p").arg(file.string()).arg(std::string(member));
    auto captured = run_limited(command, run, {fmt::format("unzip timed out after {}", limit_text(run.limit)), "unzip failed: {}"});
    if (!captured) return std::unexpected(captured.error());
    if (!captured->out.empty() || captured->status.success()) return xml_to_text(platform::utf8_lossy(captured->out));
    return failed(fmt::format("unzip error: {}", platform::utf8_lossy(captured->err)));
}

ToolResult run_extraction_tool(std::string_view tool, const fs::path& file, const ToolRun& run) {
    const auto path = file.string();
    if (tool == "unzip_docx") return extract_zip_xml_text(file, "word/document.xml", run);
    if (tool == "unzip_pptx") return extract_zip_xml_text(file, "ppt/slides/slide*.xml", run);
    if (tool == "pdftotext") {
        if (!command_exists("pdftotext")) return missing(tool);
        auto command = hidden_command("pdftotext");
        return run_program(tool, std::move(command.arg("-layout").arg(path).arg("-")), run);
    }
    if (tool == "catdoc") {
        auto program = find_catdoc(run);
        if (!program) return missing(tool);
        auto command = hidden_command(*program);
        return run_program(tool, std::move(command.arg(path)), run);
    }
    if (tool == "ssconvert") {
        if (!command_exists("ssconvert")) return missing(tool);
        auto command = hidden_command("ssconvert");
        command.arg("--export-type=Gnumeric_stf:stf_csv").arg(path).arg("fd://1");
        return run_program(tool, std::move(command), run);
    }
    if (tool == "unrtf") {
        if (run.system == "windows") {
            return failed("unrtf is not available on Windows. Please convert the .rtf file to .docx first.");
        }
        if (!command_exists("unrtf")) return missing(tool);
        auto command = hidden_command("unrtf");
        auto text = TRY(run_program(tool, std::move(command.arg("--text").arg(path)), run));
        return cut_unrtf_header(text);
    }
    return failed(fmt::format("Unsupported document tool: {}", tool));
}

}  // namespace kestrun::workspace

#include "workspace/documents/extraction_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "install/paths.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/scratch_folder.h"
#include "platform/text.h"
#include "shell/runners.h"
#include "shell/settings.h"
#include "workspace/documents/doc_tools.h"
#include "workspace/documents/document_kinds.h"
#include "workspace/documents/rtf_text.h"

namespace kestrun::workspace {

namespace {

std::unexpected<ToolFailure> failed(std::string text) {
    return std::unexpected(ToolFailure{ToolFailureKind::Failed, std::move(text)});
}
std::unexpected<ToolFailure> missing(std::string_view tool) {
    return std::unexpected(ToolFailure{ToolFailureKind::Missing, fmt::format("{} not found. not installed", tool)});
}

using Clock = std::chrono::steady_clock;

// A tool's error output is only ever shown: this much of it is enough.
constexpr size_t kMaxErrorBytes = 64 * 1024;

// The texts of one kind of run: "{name} timed out after 30s", "{name} failed: {}", ...
struct RunTexts {
    std::string timed_out;
    std::string cannot_start;  // with the system's text in "{}"
    std::string over_memory;   // "{name} used more than 1 GiB of memory"
};

RunTexts texts_of(std::string_view name, const ToolRun& run) {
    return {fmt::format("{} timed out after {}", name, limit_text(run.limit)), fmt::format("{} failed: {{}}", name),
            fmt::format("{} used more than {} of memory", name, memory_text(run.memory_limit_bytes))};
}

// Drops a multi-byte character whose last bytes were cut off the end.
void drop_cut_character(std::string& bytes) {
    size_t continuation = 0;
    for (size_t i = bytes.size(); i > 0 && continuation < 4; --i, ++continuation) {
        const auto c = static_cast<unsigned char>(bytes[i - 1]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (continuation + 1 < length) bytes.resize(i - 1);
        return;
    }
}

// The program's output as text: UTF-8 with invalid bytes replaced, a character the cut
// split dropped.
ToolText tool_text(std::string bytes, bool cut) {
    if (cut) drop_cut_character(bytes);
    return ToolText{platform::utf8_lossy(bytes), cut};
}

// Waits for one of the run's slots, then starts the command under the run's memory limit
// and waits for it until the run's deadline (or the limit from its start); on expiry the
// program and everything it started are killed. The wait for the slot is not the tool's
// time: the deadline moves by it. Output past the caps stops the program too: the answer
// then holds the first part, `cut` set. A stop of the run leaves the queue, or kills the
// program and its group. The slot is given back once the program has ended.
std::expected<Captured, ToolFailure> run_limited(Command command, const ToolRun& run, const RunTexts& texts) {
    command.memory_limit_bytes = run.memory_limit_bytes;
    // Ends with the panel however it ends, a kill included; a signal's clean-up ends its
    // whole group (host/panel_stop.h).
    command.ends_with_panel = true;
    auto deadline = run.deadline;
    const auto called = Clock::now();
    const auto slot = run.slots->take(run.stop);
    if (!slot || run.stop.stop_requested()) return failed(std::string(kRunCancelled));
    if (deadline) *deadline += Clock::now() - called;
    auto child = platform::spawn(command);
    if (!child) return failed(fmt::format(fmt::runtime(texts.cannot_start), child.error()));
    if (run.before_limit) {
        const auto waiting = Clock::now();
        run.before_limit();
        if (deadline) *deadline += Clock::now() - waiting;  // a test's wait is not the tool's time
    }
    std::optional<Captured> captured;
    const auto end = wait_child(*child, deadline.value_or(Clock::now() + run.limit), run.stop, captured,
                                {run.max_text_bytes, kMaxErrorBytes});
    if (end != ChildWaitEnd::Done) {
        child->kill_tree();
        return failed(end == ChildWaitEnd::Stopped ? std::string(kRunCancelled) : texts.timed_out);
    }
    if (captured->cut) child->kill_tree();  // it would go on printing
    if (captured->status.over_memory_limit) return failed(texts.over_memory);
    return std::move(*captured);
}

// True when the program's standard output passed the cap (not only its error output).
bool output_cut(const Captured& captured, const ToolRun& run) {
    return captured.cut && captured.out.size() >= run.max_text_bytes;
}

ToolResult run_program(std::string_view tool, Command command, const ToolRun& run) {
    auto captured = run_limited(std::move(command), run, texts_of(tool, run));
    if (!captured) return std::unexpected(captured.error());
    // Stopped at the cap, the program has no exit status: what it gave is the answer.
    if (output_cut(*captured, run)) return tool_text(std::move(captured->out), true);
    if (captured->cut || !captured->status.success())
        return failed(fmt::format("{} error: {}", tool, tool_text(std::move(captured->err), captured->cut).text));
    return tool_text(std::move(captured->out), false);
}

// At most `cap` bytes of a regular file, read without following a link; `cut` when it
// holds more.
Result<ToolText> read_part(const fs::path& path, size_t cap) {
    auto file = platform::File::open_for_reading(path, platform::Links::Refuse);
    if (!file) return fail(file.error().message());
    auto info = file->info();
    if (!info) return fail(info.error().message());
    if (info->kind != platform::FileKind::Regular)
        return fail(platform::make_error_code(platform::FileErrc::NotRegularFile).message());
    auto bytes = file->read_range(0, cap + 1);
    if (!bytes) return fail(bytes.error().message());
    const bool cut = bytes->size() > cap;
    if (cut) {
        bytes->resize(cap);
        drop_cut_character(*bytes);
    }
    return ToolText{std::move(*bytes), cut};
}

// Windows only: a build of catdoc fetched once into the install root's tools folder,
// and only when an expected digest is configured beside its address.
std::optional<fs::path> download_catdoc(const fs::path& target, const ToolRun& run) {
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
    if (run.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*run.deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        download.limits.total = std::min<std::chrono::milliseconds>(download.limits.total, left);
    }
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
        if (auto fetched = download_catdoc(bundled, run)) return fetched->string();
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

// The slides below the unpack folder, by file name byte-wise, each followed by "\n", at
// most `cap` bytes of them together.
ToolText collect_slides(const fs::path& folder, size_t cap) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    ToolText xml;
    for (const auto& entry : entries) {
        const size_t room = xml.text.size() < cap ? cap - xml.text.size() : 0;
        auto content = read_part(entry, room);
        if (!content || !is_utf8(content->text)) continue;
        xml.text += content->text;
        if (content->cut) {
            xml.cut = true;
            break;
        }
        xml.text += '\n';
    }
    return xml;
}

ToolResult unpack_with_tar(const fs::path& file, std::string_view member, const ToolRun& run) {
    auto scratch = platform::ScratchFolder::make("kestrun-zip-");
    if (!scratch) return failed(fmt::format("zip extraction failed: {}", scratch.error()));
    const auto& folder = scratch->path();

    auto command = hidden_command(windows_tar());
    command.arg("-xf").arg(file.string()).arg("-C").arg(folder.string()).arg(std::string(member));
    // The exit code says nothing here: what was unpacked is what counts.
    auto texts = texts_of("zip extraction", run);
    texts.timed_out = "zip extraction timed out";
    [[maybe_unused]] auto unpacked = TRY(run_limited(command, run, texts));

    ToolText xml;
    if (member.find('*') != std::string_view::npos) {
        xml = collect_slides(folder / fs::path(member).parent_path(), run.max_text_bytes);
    } else {
        const auto path = folder / fs::path(member);
        std::error_code ec;
        if (fs::exists(path, ec)) {
            auto content = read_part(path, run.max_text_bytes);
            if (!content) return failed(fmt::format("Failed to read extracted XML: {}", content.error()));
            if (!is_utf8(content->text)) return failed("Failed to read extracted XML: stream did not contain valid UTF-8");
            xml = std::move(*content);
        }
    }
    if (xml.text.empty()) return failed("No XML content extracted from archive");
    return ToolText{xml_to_text(xml.text), xml.cut};
}

// RTF is read here, not by a program (rtf_text.h): no program's header reaches the text,
// and every code page of the document is converted.
ToolResult read_rtf(const fs::path& file, const ToolRun& run) {
    if (run.stop.stop_requested()) return failed(std::string(kRunCancelled));
    auto opened = platform::File::open_for_reading(file, platform::Links::Refuse);
    if (!opened) return failed(fmt::format("unrtf failed: {}", opened.error().message()));
    auto document = opened->read_to_end();
    if (!document) return failed(fmt::format("unrtf failed: {}", document.error().message()));
    return rtf_to_text(*document, run.max_text_bytes);
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
    return fmt::format("{}s", static_cast<double>(limit.count()) / 1000.0);
}

std::string memory_text(uint64_t bytes) {
    constexpr std::pair<uint64_t, const char*> kUnits[] = {
        {uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}};
    for (const auto& [size, unit] : kUnits) {
        if (bytes >= size && bytes % size == 0) return fmt::format("{} {}", bytes / size, unit);
    }
    return fmt::format("{} bytes", bytes);
}

ToolResult extract_zip_xml_text(const fs::path& file, std::string_view member, const ToolRun& run) {
    if (run.system == "windows") return unpack_with_tar(file, member, run);
    auto command = hidden_command("unzip");
    command.arg("-p").arg(file.string()).arg(std::string(member));
    auto captured = run_limited(command, run, texts_of("unzip", run));
    if (!captured) return std::unexpected(captured.error());
    const bool cut = output_cut(*captured, run);
    const bool errors_cut = captured->cut && !cut;  // stopped for its error output
    if (!errors_cut && (cut || !captured->out.empty() || captured->status.success()))
        return ToolText{xml_to_text(tool_text(std::move(captured->out), cut).text), cut};
    return failed(fmt::format("unzip error: {}", tool_text(std::move(captured->err), captured->cut).text));
}

ToolResult run_extraction_tool(std::string_view tool, const fs::path& file, const ToolRun& run) {
    const auto path = file.string();
    if (tool == "unzip_docx") return extract_zip_xml_text(file, "word/document.xml", run);
    if (tool == "unzip_pptx") return extract_zip_xml_text(file, "ppt/slides/slide*.xml", run);
    if (tool == "pdftotext") {
        if (!command_exists("pdftotext")) return missing(tool);
        auto command = hidden_command("pdftotext");
        command.arg("-layout").arg("-l").arg(std::to_string(kMaxPdfPages)).arg(path).arg("-");
        return run_program(tool, std::move(command), run);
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
        return read_rtf(file, run);
    }
    return failed(fmt::format("Unsupported document tool: {}", tool));
}

}  // namespace kestrun::workspace

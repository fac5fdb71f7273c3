#pragma once
// The programs that turn a document file into text, each run by argument vector under a
// time limit that kills the program with its whole process group when it passes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/runners.h"
#include "workspace/documents/tool_slots.h"

namespace kestrun::workspace {

namespace fs = std::filesystem;

// A run that found no program (the presence test failed) is told apart from every other
// failure: only a missing program may lead to installing packages.
enum class ToolFailureKind { Missing, Failed };
struct ToolFailure {
    ToolFailureKind kind = ToolFailureKind::Failed;
    std::string text;
};
// A tool's text; `cut` when the tool gave more than the cap and only its first part is here.
struct ToolText {
    std::string text;
    bool cut = false;
    bool operator==(const ToolText&) const = default;
};
using ToolResult = std::expected<ToolText, ToolFailure>;

// The most text a tool may hand over (the setting DOC_TEXT_MAX_BYTES): a document that
// unpacks to more (a small archive holding hundreds of megabytes) is read up to here.
inline constexpr size_t kDefaultMaxTextBytes = 16u << 20;

// The most memory a document tool may take (its address space): a small document built
// to make a tool allocate without end (a page of millions of text operators) ends there
// instead of taking the computer's memory. With kToolsAtOnce tools at a time, all of them
// together stay within that many times it.
inline constexpr uint64_t kToolMemoryLimit = uint64_t{1} << 30;

// The pages of a PDF that are read: the first 500.
inline constexpr int kMaxPdfPages = 500;

struct ToolRun {
    std::string system;               // "linux", "windows" or "macos": picks the per-system roads
    std::chrono::milliseconds limit;  // the time limit, as the texts name it
    BeforeLimit before_limit = {};    // called as each program starts (tests)
    // When the whole extraction must be done: every program and wait counts against it,
    // except the wait for a slot (a tool's time counts from its start, not from its call).
    // Unset: each program gets `limit` from its start.
    std::optional<std::chrono::steady_clock::time_point> deadline = {};
    size_t max_text_bytes = kDefaultMaxTextBytes;  // of a tool's output (XML included)
    uint64_t memory_limit_bytes = kToolMemoryLimit;  // of every program run
    ToolSlots* slots = &ToolSlots::shared();  // every program runs in one of these
    // Requested once nobody waits for the answer (the caller's client has gone): a program
    // not started yet is not started, one running is killed with its process group, and
    // the run answers kRunCancelled.
    std::stop_token stop = {};
};

// The limit as the time-out texts name it: "30s", "0.25s".
std::string limit_text(std::chrono::milliseconds limit);

// The memory limit as the texts name it: "1 GiB", "256 MiB", "1536 KiB", "1000 bytes".
std::string memory_text(uint64_t bytes);

// Runs the tool named by the document-kind table on `file` and answers its text.
ToolResult run_extraction_tool(std::string_view tool, const fs::path& file, const ToolRun& run);

// The Office Open XML road: the text of the archive member (or of the slides, for a
// member with "*"), unpacked by `unzip -p`, or on Windows by `tar` into a private folder.
ToolResult extract_zip_xml_text(const fs::path& file, std::string_view member, const ToolRun& run);

}  // namespace kestrun::workspace

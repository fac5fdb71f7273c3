#pragma once
// The programs that turn a document file into text, each run by argument vector under a
// time limit that kills the program with its whole process group when it passes.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/runners.h"

namespace kestrun::workspace {

namespace fs = std::filesystem;

// A run that found no program (the presence test failed) is told apart from every other
// failure: only a missing program may lead to installing packages.
enum class ToolFailureKind { Missing, Failed };
struct ToolFailure {
    ToolFailureKind kind = ToolFailureKind::Failed;
    std::string text;
};
using ToolResult = std::expected<std::string, ToolFailure>;

struct ToolRun {
    std::string system;               // "linux", "windows" or "macos": picks the per-system roads
    std::chrono::milliseconds limit;  // how long one program may run
    BeforeLimit before_limit = {};    // called as each program starts (tests)
};

// The limit as the time-out texts name it: "30s", "0.25s".
std::string limit_text(std::chrono::milliseconds limit);

// Runs the tool named by the document-kind table on `file` and answers its text.
ToolResult run_extraction_tool(std::string_view tool, const fs::path& file, const ToolRun& run);

// The Office Open XML road: the text of the archive member (or of the slides, for a
// member with "*"), unpacked by `unzip -p`, or on Windows by `tar` into a private folder.
ToolResult extract_zip_xml_text(const fs::path& file, std::string_view member, const ToolRun& run);

}  // namespace kestrun::workspace

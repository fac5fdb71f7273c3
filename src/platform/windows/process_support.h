#pragma once
// What the Windows process files share: the command line and environment block a child
// is started with, the job objects our children run in, and who owns a process.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/system.h"

namespace kestrun::platform::windows {

// The command line of `program` with `args`, each word quoted by the convention the C
// runtime's argument parser undoes.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args);

// A batch file (.cmd, .bat) is run by cmd.exe, which reads its line its own way. The line
// that runs it safely: every argument quoted; none with a character cmd would still
// expand or end a quote with (", %, line breaks): those are refused with the error code.
std::expected<std::wstring, DWORD> batch_command_line(const std::filesystem::path& script,
                                                      const std::vector<std::string>& args);
bool is_batch_file(const std::filesystem::path& program);

// Our environment with the command's variables on top (names compared without case),
// sorted by name as Windows wants it, as a block of "name=value\0" ending in "\0".
std::wstring environment_block(const Command& command);

// Job objects of the children we started, so that a later kill of the tree by id ends
// the same tree. A job is forgotten once nothing runs in it any more.
void remember_job(DWORD child, const std::shared_ptr<void>& job);
// The job of ours that `process` was started into (the child itself, not one of its
// descendants), if any.
std::shared_ptr<void> job_started_with(HANDLE process);
// A job of its own for a child; with a limit, each of its processes may commit at most
// that much memory (nothing when the limit cannot be set).
std::shared_ptr<void> make_job(bool kill_on_close, std::optional<uint64_t> process_memory_limit = {});

// True when the process runs as the same user as this one.
bool runs_as_current_user(HANDLE process);

}  // namespace kestrun::platform::windows

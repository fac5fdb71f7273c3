#pragma once
// What the platform tests need to know of the system they run on, and their view of their
// second processes: starting a helper program, reading what it publishes, and whether a
// process still runs. What differs between the systems is in linux/test_system.cpp and
// windows/test_system.cpp.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/outcome.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace kestrun::testing {

// True under Wine, whose answers differ from a real Windows in places (see
// src/platform/README.md); false on Linux and on Windows.
bool running_under_wine();

// The stack size the calling thread was given (reserved, on Windows).
size_t current_thread_stack_size();

// The host's name as the system's gethostname() gives it, with any domain.
std::string full_host_name();

// A library every process of this system has loaded, and a function of it taking nothing
// that answers the calling process's id.
struct SystemLibrary {
    const char* library;
    const char* process_id_function;
};
SystemLibrary system_library();

// Makes `link` a symbolic link to the file `target`; false when the system or the account
// may not (Wine makes none; Windows needs developer mode or the right).
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);

// True while the process runs. An ended process is over even while nobody has reaped it
// yet (a zombie, on Linux) or someone still holds a handle of it (on Windows).
bool running(platform::ProcessId pid);

// How a process ended by the platform's kills reads on this system (SIGKILL on Linux;
// exit code 1 on Windows, from TerminateJobObject or TerminateProcess).
platform::ExitStatus killed_status();

// A program's file name on this system ("name", or "name.exe" on Windows).
std::string program_file_name(const std::string& name);

// A kill takes effect at once, but the system may report the end a moment later: watches
// for it (up to ten seconds, answering as soon as it has ended).
inline bool ends_soon(platform::ProcessId pid) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !running(pid);
}

// The text a helper publishes into `file` (written whole, by a rename), once it is there
// (up to twenty seconds); empty when it never came. Helpers never publish an empty text, and
// on Windows the file may be unreadable for a moment while its writer still holds it.
inline std::string published(const std::filesystem::path& file) {
    using namespace std::chrono_literals;
    std::string text;
    for (int i = 0; i < 4000 && (text = slurp(file)).empty(); ++i) std::this_thread::sleep_for(5ms);
    return text;
}

// A helper program of tests/platform/helpers with its arguments.
inline platform::Command helper_command(const std::string& name, std::vector<std::string> args) {
    platform::Command command;
    command.program = fake_program(name).string();
    command.args = std::move(args);
    return command;
}

// Runs a helper to its end: its exit status and standard output.
inline Result<platform::Captured> run_helper(const std::string& name, std::vector<std::string> args) {
    auto child = platform::spawn(helper_command(name, std::move(args)));
    if (!child) return fail(child.error());
    auto captured = child->wait_captured();
    if (!captured) return fail(std::string("the helper did not end"));
    return *captured;
}

}  // namespace kestrun::testing

#include "platform/proc_scan.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/port_owners.h"
#include "platform/windows/system.h"
#include "platform/windows/process_support.h"

// A process of the user's is looked at through a handle of its own (owner, image path,
// creation time), which also pins it while it is killed.
namespace kestrun::platform {

using windows::UniqueHandle;

namespace {

constexpr DWORD kQuery = PROCESS_QUERY_LIMITED_INFORMATION;

// Paths compare without case and with one kind of separator, as Windows names files.
std::wstring comparable(const fs::path& path) {
    std::wstring text = path.wstring();
    if (text.starts_with(LR"(\\?\)")) text.erase(0, 4);
    std::ranges::replace(text, L'/', L'\\');
    return windows::upper_invariant(text);
}

// Windows names executables with every link resolved; so must we.
std::wstring resolved(const fs::path& path) {
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    return comparable(ec ? path.lexically_normal() : real);
}

std::optional<fs::path> image_of(HANDLE process) {
    wchar_t buffer[32768];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!::QueryFullProcessImageNameW(process, 0, buffer, &size)) return std::nullopt;
    return fs::path(std::wstring(buffer, size));
}

UniqueHandle open_process(ProcessId pid, DWORD access) {
    if (pid <= 0 || pid > std::numeric_limits<DWORD>::max()) return {};
    return UniqueHandle(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

ULONGLONG as_number(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

ExecutableFilter executable_is(fs::path path) {
    return [wanted = resolved(path)](const fs::path& exe) { return comparable(exe) == wanted; };
}

// No process groups here: the children a watchdog's panel started end with it (their jobs
// close with it), so nothing of it is left to find.
std::vector<ProcessId> find_group_processes(ProcessId) { return {}; }
bool kill_group_process(ProcessId, ProcessId, std::chrono::milliseconds) { return false; }

// The creation time is absolute (100 ns units since 1601), so it tells runs apart across
// boots too: the boot needs no name of its own.
std::optional<ProcessRun> process_run(ProcessId pid) {
    auto process = open_process(pid, kQuery | SYNCHRONIZE);
    if (!process || !windows::runs_as_current_user(process.get())) return std::nullopt;
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return std::nullopt;  // ended
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    return ProcessRun{pid, as_number(created), ""};
}

// A process's handle signals once it has ended, every thread of it.
bool process_is_over(ProcessId pid) { return !process_run(pid).has_value(); }

std::optional<fs::path> process_executable(ProcessId pid) {
    auto process = open_process(pid, kQuery);
    if (!process) return std::nullopt;
    return image_of(process.get());
}

bool kill_process_run(const ProcessRun& run) {
    if (run.pid <= 0 || process_run(run.pid) != run) return false;
    return kill_process_tree(run.pid).has_value();
}

}  // namespace kestrun::platform

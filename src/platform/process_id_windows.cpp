#include "platform/process_id.h"

#include "platform/windows/system.h"

namespace kestrun::platform {

ProcessId current_process_id() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool process_exists(ProcessId pid) {
    if (pid <= 0 || pid > static_cast<ProcessId>(MAXDWORD)) return false;
    windows::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                                static_cast<DWORD>(pid)));
    // One we may not open belongs to another user but exists. An ended process stays
    // open-able while anyone holds a handle of it (and for a while under Wine); it is gone.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool running_as_superuser() {
    windows::UniqueHandle token;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    token.reset(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

}  // namespace kestrun::platform

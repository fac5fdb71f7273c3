// The system facts of the platform tests on Windows.
#include "test_system.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/windows/system.h"

namespace kestrun::testing {

// An ended process whose handle someone still holds is over.
bool running(platform::ProcessId pid) {
    platform::windows::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    // A process that cannot be opened counts as ended. The zero timeout only asks for the state:
    // WAIT_TIMEOUT means the process object is not signalled, so it still runs.
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

size_t current_thread_stack_size() {
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    // The whole reserved range of the stack, not just the pages in use so far.
    return static_cast<size_t>(high - low);
}

std::string full_host_name() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
    char buffer[256] = {};
    // One byte less than the buffer, so the zero at its end survives a name that fills it.
    const bool named = ::gethostname(buffer, sizeof buffer - 1) == 0;
    ::WSACleanup();
    return named ? buffer : "";
}

// Windows reports a killed process by the exit code given to TerminateProcess, so there is no
// signal to expect.
platform::ExitStatus killed_status() { return platform::ExitStatus{.code = 1, .signal = 0}; }

SystemLibrary system_library() { return {"kernel32.dll", "GetCurrentProcessId"}; }

bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    // The flag lets an account without elevation make the link where developer mode is on; a
    // refusal answers false.
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

std::string program_file_name(const std::string& name) { return name + ".exe"; }

}  // namespace kestrun::testing

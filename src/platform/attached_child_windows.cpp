#include "platform/attached_child.h"

#include <windows.h>

#include <memory>

#include "platform/windows/system.h"
#include "platform/windows/process_support.h"

namespace kestrun::platform {

using windows::UniqueHandle;

Result<AttachedExit> run_attached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // Our console and our standard handles (as inheritable copies), and no other handle.
    UniqueHandle copies[3];
    std::vector<HANDLE> inherited;
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE ours = ::GetStdHandle(which[i]);
        HANDLE copy = nullptr;
        if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS)) {
            copies[i].reset(copy);
            inherited.push_back(copy);
        }
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return fail(windows::last_error_text());
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = copies[0].get();
    info.StartupInfo.hStdOutput = copies[1].get();
    info.StartupInfo.hStdError = copies[2].get();
    info.lpAttributeList = attributes;
    const bool listed = inherited.empty() ||
                        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    auto line = windows::command_line(program.string(), args);
    PROCESS_INFORMATION started{};
    const bool created = listed && ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                                    inherited.empty() ? FALSE : TRUE,
                                                    EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                                                    nullptr, &info.StartupInfo, &started);
    const DWORD code = created ? ERROR_SUCCESS : ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return fail(windows::error_text(code));

    UniqueHandle process(started.hProcess);
    UniqueHandle thread(started.hThread);
    // The child runs in a job that ends it when we end (the watchdog's panel never outlives
    // its watchdog). Its own children leave that job by themselves (silent breakaway): the
    // process layer gives each its own job, and a program the desktop opens for it (a
    // browser) is the user's and outlives it. Where the system refuses the job, the child
    // runs without one.
    std::shared_ptr<void> job(::CreateJobObjectW(nullptr, nullptr), [](void* h) {
        if (h != nullptr) ::CloseHandle(h);
    });
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (job.get() != nullptr &&
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        ::AssignProcessToJobObject(job.get(), process.get()))
        windows::remember_job(started.dwProcessId, job);
    else
        job.reset();
    ::ResumeThread(thread.get());
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
        return fail(windows::last_error_text());
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process.get(), &exit_code)) return fail(windows::last_error_text());
    // No group to report: the children it started end with it (their jobs close with it) or
    // left its job (the detached gateway, which the panel records).
    return AttachedExit{ExitStatus{.code = static_cast<int>(exit_code), .signal = 0}, 0,
                        static_cast<ProcessId>(started.dwProcessId)};
}

}  // namespace kestrun::platform

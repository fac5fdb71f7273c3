#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <utility>
#include <fmt/format.h>

#include "platform/port_owners.h"
#include "platform/task_pool.h"
#include "platform/windows/process_support.h"

// Children through CreateProcessW: no console window, a Unicode environment block, the
// three standard handles passed by an explicit handle list (no other handle of ours is
// inherited), and a job object per child so that its whole tree can be ended.
namespace kestrun::platform {

using windows::UniqueHandle;

namespace {

// The exit code a killed tree reports (as `taskkill /F` leaves it).
constexpr UINT kKilledExitCode = 1;

// A capped stream that passes this size gets room for its whole cap at once.
constexpr size_t kWholeRoomFrom = 1 << 20;

// One output pipe of a child, read with overlapped reads: the read end is ours, the
// write end goes to the child.
struct PipeReader {
    UniqueHandle pipe;
    UniqueHandle event;
    OVERLAPPED overlapped{};
    bool pending = false;
    char buffer[65536];

    bool open() const { return static_cast<bool>(pipe); }

    void close() {
        if (pending) {
            DWORD ignored = 0;
            ::CancelIoEx(pipe.get(), &overlapped);
            ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
            pending = false;
        }
        pipe.reset();
        event.reset();
    }

    // Starts a read unless one is under way; false once the pipe has ended.
    bool start_read() {
        if (pending) return true;
        overlapped = {};
        overlapped.hEvent = event.get();
        if (::ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            pending = true;
            return true;
        }
        close();
        return false;
    }

    // Collects a finished read into `sink`.
    void finish_read(std::string& sink) {
        DWORD got = 0;
        if (::GetOverlappedResult(pipe.get(), &overlapped, &got, FALSE)) {
            pending = false;
            sink.append(buffer, got);
        } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
            pending = false;
            close();
        }
    }

    // Once the child has ended: takes what the pipe still holds, then closes it. Whatever
    // the child wrote is buffered by now, so a read that does not complete at once finds
    // nothing more of it; the pipe is not waited on, as a process the child left behind
    // (or, under Wine, a service started on its behalf) may hold the write end for good.
    void drain(std::string& sink, size_t limit) {
        while (open() && start_read()) {
            if (::WaitForSingleObject(event.get(), 0) != WAIT_OBJECT_0) {
                DWORD got = 0;
                ::CancelIoEx(pipe.get(), &overlapped);
                if (::GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE)) sink.append(buffer, got);
                pending = false;
                close();
                return;
            }
            finish_read(sink);
            if (limit != 0 && sink.size() > limit) return;
        }
    }
};

// A pipe whose read end allows overlapped reads (anonymous pipes do not), and whose write
// end is inheritable.
bool make_pipe(PipeReader& reader, UniqueHandle& write_end) {
    static std::atomic<unsigned> counter{0};
    const auto name = windows::to_wide(fmt::format(R"(\\.\pipe\kestrun-child-{}-{}-{})", ::GetCurrentProcessId(),
                                                   counter.fetch_add(1), ::GetTickCount64()));
    reader.pipe.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                                          FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                                         nullptr));
    if (!reader.pipe) return false;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    write_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    reader.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return write_end && reader.event;
}

UniqueHandle open_inheritable(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return UniqueHandle(::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inheritable, disposition, flags, nullptr));
}

// The log file, appended to; never opened through a link or other reparse point.
Result<UniqueHandle> open_log(const fs::path& path) {
    auto log = open_inheritable(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!log) return fail(windows::last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(log.get(), &info)) return fail(windows::last_error_text());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return fail(windows::error_text(ERROR_CANT_RESOLVE_FILENAME));
    return log;
}

// Our own standard handle as an inheritable copy; the null device when we have none.
UniqueHandle inherited_standard(DWORD which) {
    HANDLE ours = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return UniqueHandle(copy);
    }
    return open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING, 0);
}

ExitStatus exit_status_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return {};
    return ExitStatus{.code = static_cast<int>(code), .signal = 0};
}

// How a program ends when an allocation fails under the job's limit (the Linux build's
// abort, fault and kill): the system's out-of-memory status, an access violation on the
// null it got, the C runtime's abort (3) or its fail-fast (std::terminate).
bool ended_as_out_of_memory(DWORD code) {
    return code == 0xC0000017 || code == 0xC0000005 || code == 0xC0000409 || code == 3;
}

DWORD wait_ms_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return INFINITE;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left + 1, INFINITE - 1));
}

}  // namespace

struct Child::State {
    UniqueHandle process;
    DWORD pid = 0;
    std::shared_ptr<void> job;
    bool memory_limited = false;
    PipeReader out, err;
    std::string out_text, err_text;

    ~State() { close_pipes(); }
    void close_pipes() {
        out.close();
        err.close();
    }
    bool running() const { return static_cast<bool>(process); }
    ExitStatus reap() {
        close_pipes();
        auto status = exit_status_of(process.get());
        process.reset();
        status.over_memory_limit = memory_limited && status.code && ended_as_out_of_memory(static_cast<DWORD>(*status.code));
        return status;
    }
};

namespace {

// The handles the child starts with; closed here once it has them.
struct StartHandles {
    UniqueHandle input, output, error;
};

Result<StartHandles> start_handles(const Command& command, PipeReader& out, PipeReader& err) {
    StartHandles handles;
    handles.input = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING, 0);
    if (!handles.input) return fail(windows::last_error_text());
    if (command.log_file) {
        handles.output = TRY(open_log(*command.log_file));
        return handles;
    }
    auto route = [&](Stream mode, PipeReader& reader, UniqueHandle& handle, DWORD which) -> Status {
        if (mode == Stream::Pipe) {
            if (!make_pipe(reader, handle)) return fail(windows::last_error_text());
        } else if (mode == Stream::Null) {
            handle = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING, 0);
        } else {
            handle = inherited_standard(which);
        }
        if (!handle) return fail(windows::last_error_text());
        return {};
    };
    TRY(route(command.out, out, handles.output, STD_OUTPUT_HANDLE));
    TRY(route(command.err, err, handles.error, STD_ERROR_HANDLE));
    return handles;
}

// CreateProcessW with exactly `inherited` passed on; the error code on failure.
DWORD create_process(const fs::path& program, std::wstring line, std::wstring& environment,
                     const std::optional<fs::path>& cwd, DWORD flags, const StartHandles& handles,
                     PROCESS_INFORMATION& started) {
    std::vector<HANDLE> inherited{handles.input.get(), handles.output.get()};
    HANDLE error = handles.error ? handles.error.get() : handles.output.get();
    if (error != handles.output.get()) inherited.push_back(error);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return ::GetLastError();
    DWORD code = ERROR_SUCCESS;
    if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW info{};
        info.StartupInfo.cb = sizeof info;
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = handles.input.get();
        info.StartupInfo.hStdOutput = handles.output.get();
        info.StartupInfo.hStdError = error;
        info.lpAttributeList = attributes;
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                              flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                              environment.data(), cwd ? cwd->c_str() : nullptr, &info.StartupInfo, &started)) {
            code = ::GetLastError();
        }
    } else {
        code = ::GetLastError();
    }
    ::DeleteProcThreadAttributeList(attributes);
    return code;
}

}  // namespace

Result<Child> spawn(const Command& command) {
    if (command.program.empty()) return fail(windows::error_text(ERROR_FILE_NOT_FOUND));
    auto resolved = find_program(command.program, command.env_value("PATH").value_or(""));
    if (!resolved) return fail(windows::error_text(ERROR_FILE_NOT_FOUND));

    fs::path program = *resolved;
    std::wstring line;
    if (windows::is_batch_file(program)) {
        auto batch = windows::batch_command_line(program, command.args);
        if (!batch) return fail(windows::error_text(batch.error()));
        line = std::move(*batch);
        wchar_t system[MAX_PATH] = {};
        const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
        program = fs::path(std::wstring(system, length)) / L"cmd.exe";
    } else {
        line = windows::command_line(command.program, command.args);
    }

    auto state = std::make_unique<Child::State>();
    auto handles = TRY(start_handles(command, state->out, state->err));
    auto environment = windows::environment_block(command);
    // A detached child (the gateway) has no console and a process group of its own; it
    // leaves any job we run in, so that it outlives us. Its own job only serves a kill.
    const DWORD flags = command.detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW
                                         : CREATE_NO_WINDOW;
    PROCESS_INFORMATION started{};
    DWORD code = ERROR_ACCESS_DENIED;
    if (command.detached)
        code = create_process(program, line, environment, command.cwd, flags | CREATE_BREAKAWAY_FROM_JOB, handles,
                              started);
    if (code == ERROR_ACCESS_DENIED)  // our job does not let children leave it
        code = create_process(program, line, environment, command.cwd, flags, handles, started);
    if (code != ERROR_SUCCESS) return fail(windows::error_text(code));

    UniqueHandle thread(started.hThread);
    state->process.reset(started.hProcess);
    state->pid = started.dwProcessId;
    // Children of a non-detached child die with the panel: the job ends its processes
    // when its last handle closes, which at the latest is when we exit.
    state->job = windows::make_job(!command.detached, command.memory_limit_bytes);
    if (state->job && ::AssignProcessToJobObject(state->job.get(), started.hProcess)) {
        windows::remember_job(started.dwProcessId, state->job);
    } else if (command.memory_limit_bytes) {
        // Without its job the child would run unbounded: it never starts.
        const DWORD code = state->job ? ::GetLastError() : ERROR_NOT_SUPPORTED;
        ::TerminateProcess(started.hProcess, kKilledExitCode);
        ::WaitForSingleObject(started.hProcess, INFINITE);
        return fail(windows::error_text(code));
    } else {
        state->job.reset();  // the tree is then found through parent links
    }
    state->memory_limited = command.memory_limit_bytes.has_value();
    ::ResumeThread(thread.get());
    return Child(std::move(state));
}

Child::Child() = default;
Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

ProcessId Child::pid() const { return state_ && state_->running() ? static_cast<ProcessId>(state_->pid) : -1; }

std::optional<Captured> Child::wait_captured(std::optional<std::chrono::steady_clock::time_point> deadline,
                                            CaptureCap cap) {
    if (!state_) return Captured{};
    BlockingSection blocking;
    auto& s = *state_;
    while (s.out.open() || s.err.open()) {
        HANDLE events[3];
        PipeReader* readers[2];
        DWORD n = 0;
        for (PipeReader* reader : {&s.out, &s.err}) {
            if (reader->open() && reader->start_read()) {
                events[n] = reader->event.get();
                readers[n++] = reader;
            }
        }
        if (n == 0) break;
        // The child's end is watched too (last, so that pending output is read first).
        const DWORD count = s.running() ? n + 1 : n;
        if (s.running()) events[n] = s.process.get();
        const DWORD woke = ::WaitForMultipleObjects(count, events, FALSE, wait_ms_until(deadline));
        if (woke == WAIT_TIMEOUT) return std::nullopt;
        if (woke == WAIT_OBJECT_0 + n && count > n) {
            s.out.drain(s.out_text, cap.out);
            s.err.drain(s.err_text, cap.err);
            for (auto [sink, limit] : {std::pair{&s.out_text, cap.out}, std::pair{&s.err_text, cap.err}}) {
                if (limit != 0 && sink->size() > limit) {
                    sink->resize(limit);
                    return Captured{ExitStatus{}, std::move(s.out_text), std::move(s.err_text), true};
                }
            }
            break;
        }
        if (woke >= WAIT_OBJECT_0 + n) {
            s.close_pipes();
            break;
        }
        for (DWORD i = 0; i < n; ++i) {
            if (::WaitForSingleObject(events[i], 0) != WAIT_OBJECT_0) continue;
            const bool is_out = readers[i] == &s.out;
            auto& sink = is_out ? s.out_text : s.err_text;
            const size_t limit = is_out ? cap.out : cap.err;
            if (limit > kWholeRoomFrom && sink.size() > kWholeRoomFrom && sink.capacity() < limit + sizeof readers[i]->buffer)
                sink.reserve(limit + sizeof readers[i]->buffer);
            readers[i]->finish_read(sink);
            if (limit != 0 && sink.size() > limit) {
                sink.resize(limit);
                return Captured{ExitStatus{}, std::move(s.out_text), std::move(s.err_text), true};
            }
        }
    }
    if (!s.running()) return Captured{ExitStatus{}, std::move(s.out_text), std::move(s.err_text)};
    if (::WaitForSingleObject(s.process.get(), wait_ms_until(deadline)) == WAIT_TIMEOUT) return std::nullopt;
    return Captured{s.reap(), std::move(s.out_text), std::move(s.err_text)};
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    if (!state_ || !state_->running()) return fail(windows::error_text(ERROR_INVALID_HANDLE));
    std::optional<BlockingSection> blocking;
    if (limit.count() > 0) blocking.emplace();
    const auto ms = static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
    const DWORD woke = ::WaitForSingleObject(state_->process.get(), ms);
    if (woke == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (woke != WAIT_OBJECT_0) return fail(windows::last_error_text());
    return std::optional<ExitStatus>(state_->reap());
}

ExitStatus Child::wait() {
    if (!state_ || !state_->running()) return ExitStatus{};
    BlockingSection blocking;
    state_->close_pipes();
    ::WaitForSingleObject(state_->process.get(), INFINITE);
    return state_->reap();
}

void Child::kill_tree() {
    if (!state_ || !state_->running()) return;
    if (state_->job) {
        ::TerminateJobObject(state_->job.get(), kKilledExitCode);
    } else {
        (void)kill_process_tree(state_->pid);
    }
    state_->close_pipes();
    ::WaitForSingleObject(state_->process.get(), INFINITE);
    state_->reap();
}

}  // namespace kestrun::platform

// One holder per lock folder on Windows: the named mutex "Local\KestrunPanel.SingleInstance.<key>"
// (existing while a holder runs in this session) and the named pipe
// "\\.\pipe\KestrunPanel.SingleInstance.<key>" to it, where <key> is drawn from the folder's
// full path (the folder's name comes from the application identifier), so each folder has
// its own pair. The pipe refuses remote clients and is created as the first instance of
// its name, so no other process can have squatted it.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "platform/single_instance.h"
#include "platform/windows/file_handles.h"

namespace kestrun::platform {

namespace fs = std::filesystem;
using windows::UniqueHandle;

namespace {

constexpr size_t kMaxLine = 1u << 20;

// FNV-1a of the folder's full path, lower-cased (Windows paths ignore case).
std::string folder_key(const fs::path& folder) {
    std::error_code ec;
    const std::wstring text = windows::lower_invariant(fs::absolute(folder, ec).lexically_normal().native());
    uint64_t hash = 0xcbf29ce484222325ull;
    for (wchar_t c : text) {
        hash = (hash ^ static_cast<uint64_t>(c)) * 0x100000001b3ull;
    }
    return fmt::format("{:016x}", hash);
}

// Waits up to `limit` for an overlapped operation; cancels it when the time passes.
bool finish(HANDLE handle, OVERLAPPED& pending, BOOL started, DWORD& bytes, DWORD limit, HANDLE stop = nullptr) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {pending.hEvent, stop};
    const DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, limit);
    if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(handle, &pending);
        ::GetOverlappedResult(handle, &pending, &bytes, TRUE);
        return false;
    }
    return ::GetOverlappedResult(handle, &pending, &bytes, FALSE);
}

// Reads up to a line feed from an overlapped pipe handle, waiting at most `limit` for
// each piece.
std::optional<std::string> read_line(HANDLE pipe, DWORD limit) {
    std::string out;
    char buffer[4096];
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (out.size() < kMaxLine) {
        OVERLAPPED pending{};
        pending.hEvent = event.get();
        DWORD got = 0;
        const BOOL started = ::ReadFile(pipe, buffer, sizeof buffer, nullptr, &pending);
        if (!finish(pipe, pending, started, got, limit) || got == 0) return std::nullopt;
        out.append(buffer, got);
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

bool write_line(HANDLE pipe, std::string_view line, DWORD limit) {
    std::string data(line);
    data += '\n';
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED pending{};
    pending.hEvent = event.get();
    DWORD written = 0;
    const BOOL started = ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &pending);
    return finish(pipe, pending, started, written, limit) && written == data.size();
}

DWORD wait_milliseconds(std::chrono::milliseconds limit) {
    return static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, 0x7fffffff));
}

}  // namespace

struct InstanceLock::State {
    std::wstring mutex_name;
    std::wstring pipe_name;
    UniqueHandle held;  // the mutex, while this handle holds the lock
    bool let_go = false;
    UniqueHandle pipe;  // the listening instance
    UniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::unique_ptr<std::thread> thread;
};

Result<fs::path> make_private_folder(const fs::path& dir) {
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(fmt::format("cannot create {}: {}", dir.string(), windows::last_error_code().message()));
    // The folder inherits the access list of the user's own temporary folder; a link or a
    // file in its place is refused.
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail(fmt::format("cannot open {}: {}", dir.string(), windows::last_error_code().message()));
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(fmt::format("{} is a link, not a folder of this user's own", dir.string()));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(fmt::format("{} is not a folder", dir.string()));
    return dir;
}

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<InstanceLock>> InstanceLock::open(const fs::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail(fmt::format("cannot open {}: {}", folder.string(), windows::last_error_code().message()));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(fmt::format("cannot open {}: {}", folder.string(), windows::link_refused().message()));
    std::unique_ptr<InstanceLock> lock(new InstanceLock(std::make_unique<State>()));
    const auto key = windows::to_wide(folder_key(folder));
    lock->state_->mutex_name = L"Local\\KestrunPanel.SingleInstance." + key;
    lock->state_->pipe_name = L"\\\\.\\pipe\\KestrunPanel.SingleInstance." + key;
    return lock;
}

bool InstanceLock::try_take() {
    auto& s = *state_;
    if (s.let_go) return false;
    if (!s.held) {
        UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, s.mutex_name.c_str()));
        if (mutex && ::GetLastError() != ERROR_ALREADY_EXISTS) s.held = std::move(mutex);
    }
    return static_cast<bool>(s.held);
}

std::optional<std::string> InstanceLock::ask_holder(std::string_view line, std::chrono::milliseconds limit) {
    const auto& name = state_->pipe_name;
    UniqueHandle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe && ::GetLastError() == ERROR_PIPE_BUSY && ::WaitNamedPipeW(name.c_str(), wait_milliseconds(limit)))
        pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe || !write_line(pipe.get(), line, wait_milliseconds(limit))) return std::nullopt;
    return read_line(pipe.get(), wait_milliseconds(limit));
}

void InstanceLock::let_go() {
    state_->held.reset();
    state_->let_go = true;
}

Status InstanceLock::listen() {
    auto& s = *state_;
    s.pipe.reset(::CreateNamedPipeW(
        s.pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr));
    if (!s.pipe) return fail(fmt::format("cannot listen on {}: {}", windows::to_utf8(s.pipe_name), windows::last_error_text()));
    return {};
}

void InstanceLock::serve(Handler handler, std::chrono::milliseconds limit) {
    auto& s = *state_;
    if (!s.pipe || s.thread) return;
    s.thread = std::make_unique<std::thread>([&s, handler = std::move(handler), wait = wait_milliseconds(limit)] {
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        for (;;) {
            OVERLAPPED pending{};
            pending.hEvent = event.get();
            DWORD ignored = 0;
            const BOOL connected = ::ConnectNamedPipe(s.pipe.get(), &pending);
            const bool ready = (!connected && ::GetLastError() == ERROR_PIPE_CONNECTED) ||
                               finish(s.pipe.get(), pending, connected, ignored, INFINITE, s.stop.get());
            if (::WaitForSingleObject(s.stop.get(), 0) == WAIT_OBJECT_0) return;
            if (ready) {
                const HANDLE pipe = s.pipe.get();
                bool answered = false;
                if (auto line = read_line(pipe, wait))
                    handler(*line, [pipe, wait, &answered](std::string_view answer) {
                        answered = write_line(pipe, answer, wait);
                    });
                // Disconnecting drops what the peer has not read yet: wait for it to close.
                if (answered) (void)read_line(pipe, wait);
            }
            ::DisconnectNamedPipe(s.pipe.get());
        }
    });
}

fs::path InstanceLock::socket_path() const { return fs::path(state_->pipe_name); }

InstanceLock::~InstanceLock() {
    auto& s = *state_;
    if (s.thread) {
        ::SetEvent(s.stop.get());
        s.thread->join();
    }
    s.pipe.reset();
    s.held.reset();
}

}  // namespace kestrun::platform

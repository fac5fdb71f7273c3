/*
 * Writes one download to disk through a Win32 handle, kept as an integer with -1 for "not open".
 * `create` has to succeed before `write` or `close`, and the destructor deletes the file unless
 * `keep` came first.
 */
#include "platform/download_file.h"

#include <windows.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "platform/windows/system.h"

// The file through CreateFileW.
namespace kestrun::platform {

DownloadFile::DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}

DownloadFile::~DownloadFile() {
    // Closed before the delete: the handle doesn't share delete access, so DeleteFileW would fail
    // while it is open.
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    if (created_ && !kept_) ::DeleteFileW(path_.c_str());
}

std::expected<void, std::string> DownloadFile::create() {
    // OPEN_ALWAYS leaves existing content alone, and the reparse flag opens a link itself, so the
    // checks below run before anything is emptied.
    HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !::SetEndOfFile(file)) {
        // `info` starts zeroed, so a failed query falls through to GetLastError, read before
        // CloseHandle can change it.
        const DWORD code = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ERROR_CANT_RESOLVE_FILENAME
                                                                                   : ::GetLastError();
        ::CloseHandle(file);
        return std::unexpected(windows::error_text(code));
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    created_ = true;
    return {};
}

bool DownloadFile::is_open() const { return handle_ != -1; }

std::expected<void, std::string> DownloadFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile counts in a DWORD, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr))
            return std::unexpected(windows::last_error_text());
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<void, std::string> DownloadFile::close() {
    const auto file = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    if (!::CloseHandle(file)) return std::unexpected(windows::last_error_text());
    return {};
}

}  // namespace kestrun::platform

#pragma once
// Shared by the Windows files of the platform layer: UTF-8 <-> UTF-16 at the seam, the
// system's errors as the values callers expect, and owned handles.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrun::platform::windows {

// UTF-16 for the system's wide functions; invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);
// UTF-8 from the system's UTF-16; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

// Case as Windows compares the names of files, extensions and environment variables: the
// system's invariant mapping (LCMapStringEx with LOCALE_NAME_INVARIANT), one code unit for
// one, the same whatever the user's language. Files compare upper-cased.
std::wstring upper_invariant(std::wstring_view text);
std::wstring lower_invariant(std::wstring_view text);

// A Windows error as an error code: the usual ones map to their portable conditions
// (ERROR_FILE_NOT_FOUND compares equal to std::errc::no_such_file_or_directory, and its
// message is "No such file or directory"); others keep the system's number.
std::error_code error_code_from(DWORD error);
inline std::error_code last_error_code() { return error_code_from(::GetLastError()); }

// The system's text for an error in the form callers show: "Access is denied. (os error 5)".
std::string error_text(DWORD error);
inline std::string last_error_text() { return error_text(::GetLastError()); }

// A handle closed when destroyed. INVALID_HANDLE_VALUE and null both mean none.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (*this) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace kestrun::platform::windows

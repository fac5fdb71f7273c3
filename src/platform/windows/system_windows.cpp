/*
 * Converts text between UTF-8 and UTF-16, maps case independently of the user's language, and
 * turns Windows error numbers into error codes or readable messages. The conversions and the case
 * mapping take counted views, so their input needs no terminating zero. An error number goes
 * through portable_errno first and keeps its Windows value only when no errno matches, while
 * error_text relies on to_utf8 for the system's message.
 */
#include "platform/windows/system.h"

#include <fmt/format.h>

#include <cerrno>

namespace kestrun::platform::windows {

std::wstring to_wide(std::string_view text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered before the
    // call.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // With no output buffer the call only returns the number of UTF-16 units needed. The explicit
    // input size keeps a terminator out of that count: the three bytes of "€" give 1.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The last two arguments must stay null, because the call rejects a default character for
    // CP_UTF8.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

namespace {

std::wstring case_mapped(std::wstring_view text, DWORD mapping) {
    std::wstring out(text);
    if (text.empty()) return out;
    const int length = static_cast<int>(text.size());
    // The output has exactly as many units as the input, so any other result, including the 0 of a
    // failure, hands back the text unchanged.
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, mapping, text.data(), length, out.data(), length, nullptr, nullptr,
                        0) != length)
        return std::wstring(text);
    return out;
}

}  // namespace

std::wstring upper_invariant(std::wstring_view text) { return case_mapped(text, LCMAP_UPPERCASE); }

std::wstring lower_invariant(std::wstring_view text) { return case_mapped(text, LCMAP_LOWERCASE); }

namespace {

// Returns 0 for an error without a row here, which is unambiguous because no errno constant is 0.
int portable_errno(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_CANNOT_MAKE:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY: return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_SUPPORTED: return ENOTSUP;
        case ERROR_INVALID_HANDLE: return EBADF;
        default: return 0;
    }
}

}  // namespace

std::error_code error_code_from(DWORD error) {
    // The generic category is what lets the result compare equal to std::errc values.
    // ERROR_SUCCESS has no row, so it falls through and becomes a system code of value 0, which
    // tests as no error.
    if (const int number = portable_errno(error)) return {number, std::generic_category()};
    return {static_cast<int>(error), std::system_category()};
}

std::string error_text(DWORD error) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer, so it must
    // be released with LocalFree after the text is copied. Inserts are ignored because no
    // arguments are passed to fill placeholders such as %1.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) text = to_utf8(std::wstring_view(buffer, length));
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Unknown error";
    return fmt::format("{} (os error {})", text, error);
}

}  // namespace kestrun::platform::windows

/*
 * Inline conversions between UTF-8 and UTF-16 that measure the result with one system call and
 * fill an exactly sized string with a second.
 */
#pragma once
// UTF-8 text to and from the UTF-16 the wide Windows functions take.
#include <windows.h>

#include <string>
#include <string_view>

namespace kestrun::platform::windows {

inline std::wstring to_wide(std::string_view text) {
    // A zero length counts as an error for the system call, so empty text returns early.
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The size is passed explicitly, so the count includes no terminating zero.
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
    return text;
}

}  // namespace kestrun::platform::windows

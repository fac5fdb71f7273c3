// The desktop's default handlers on Windows: ShellExecuteW with the verb "open" on a URL.
// Only a URL with a scheme is handed over: ShellExecuteW would run a program named by a
// bare path ("C:\...\tool.exe"), which no caller means by opening a link.
#include <objbase.h>
#include <shellapi.h>


#include "base/ascii.h"
#include "platform/desktop.h"
#include "platform/windows/system.h"

namespace kestrun::platform {

namespace {

// "scheme:" with a scheme of two or more letters, digits, "+", "-" or "." after a letter;
// one letter would be a drive.
bool has_url_scheme(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon < 2 || !ascii_is_alpha(url[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!ascii_is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

Status open_with_default_handler(const std::string& url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("Blocked URL: control characters are not allowed");
    if (!has_url_scheme(url)) return fail("Blocked URL: not a URL with a scheme");
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", windows::to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    const DWORD error = ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (result > 32) return {};
    return fail(windows::error_text(error != 0 ? error : static_cast<DWORD>(result)));
}

}  // namespace kestrun::platform

// Starting the panel at log-on on Windows: the string value "<name>" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, holding the executable's full path
// in double quotes and no arguments. The entry is on exactly while the value exists.
#include "platform/autostart.h"
#include "platform/windows/system.h"

namespace kestrun::platform {

namespace {

// Relative to HKEY_CURRENT_USER, so each user has separate entries; the three functions below must
// use the same key to see one another's changes.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Registry calls return their status instead of setting the last error, so the text is made from
// that value. Every failure here is of the Apply stage, as the key's place is fixed.
std::unexpected<AutostartError> cannot_apply(LSTATUS status) {
    return std::unexpected(AutostartError{AutostartFailure::Apply, windows::error_text(static_cast<DWORD>(status))});
}

}  // namespace

std::expected<bool, AutostartError> autostart_entry_enabled(const std::string& name) {
    // Null buffers ask only whether the value exists with one of the accepted string types; its
    // data is not read. A value of another type is reported as an error, not as off.
    const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, windows::to_wide(name).c_str(),
                                          RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return cannot_apply(status);
}

std::expected<void, AutostartError> write_autostart_entry(const AutostartEntry& entry,
                                                          const std::filesystem::path& program) {
    HKEY key = nullptr;
    // Opens the key or creates it when absent, asking for no more than the right to set values.
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return cannot_apply(status);
    // The quotes keep a path with spaces together as one program name.
    const std::wstring data = L"\"" + program.native() + L"\"";
    // The size is in bytes and includes the terminating null: C:\a.exe with its quotes is 10
    // characters, so (10 + 1) * 2 = 22 bytes.
    status = ::RegSetValueExW(key, windows::to_wide(entry.name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    // Checked only after the key is closed, so a failed write leaves no open handle.
    if (status != ERROR_SUCCESS) return cannot_apply(status);
    return {};
}

std::expected<void, AutostartError> remove_autostart_entry(const std::string& name) {
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, windows::to_wide(name).c_str());
    // A missing value, or a missing key, already means there is no entry, so both count as
    // removed.
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
    return cannot_apply(status);
}

}  // namespace kestrun::platform

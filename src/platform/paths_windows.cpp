#include "platform/paths.h"

#include <fmt/format.h>
#include <shlobj.h>
#include <stdlib.h>

#include <vector>

#include "platform/windows/system.h"

namespace kestrun::platform {

using windows::to_utf8;
using windows::to_wide;

std::optional<std::string> env(const char* name) {
    const std::wstring wide_name = to_wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return std::nullopt;  // unset, or set to an empty value
        if (length < value.size()) {
            value.resize(length);
            return to_utf8(value);
        }
        value.resize(length);  // the size it needs, with the final null
    }
}

void set_env(const char* name, const std::string& value) {
    // _wputenv_s updates the C library's copy and the process's block alike.
    ::_wputenv_s(to_wide(name).c_str(), to_wide(value).c_str());
}

namespace {

std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<fs::path> folder;
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') folder = fs::path(std::wstring(path));
    ::CoTaskMemFree(path);
    return folder;
}

enum class Redirect { Allowed, Refused };

// Creates the folder when missing; refuses anything but a folder. A reparse point there
// (a junction, a link) passes only when `redirect` allows it: the user may move a known
// folder elsewhere, but no one may plant a link as our temporary directory.
Result<fs::path> existing_folder(const fs::path& dir, Redirect redirect) {
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(fmt::format("Cannot create {}: {}", dir.string(), windows::last_error_code().message()));
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail(fmt::format("Cannot inspect {}: {}", dir.string(), windows::last_error_code().message()));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (redirect == Redirect::Refused && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0))
        return fail(fmt::format("{} is not a folder", dir.string()));
    return dir;
}

}  // namespace

std::optional<fs::path> home_dir() { return known_folder(FOLDERID_Profile); }

std::optional<fs::path> local_data_dir() { return known_folder(FOLDERID_LocalAppData); }

std::optional<fs::path> config_home_dir() { return known_folder(FOLDERID_RoamingAppData); }

Result<fs::path> download_dir() {
    auto dir = known_folder(FOLDERID_Downloads);
    if (!dir) {
        auto home = home_dir();
        if (!home) return fail("Cannot determine home directory");
        dir = *home / L"Downloads";
    }
    return existing_folder(*dir, Redirect::Allowed);
}

// The temporary directory the system names for the user (TMP, TEMP, else the profile's
// own); it lies in the user's profile, so no folder of ours is made inside it.
Result<fs::path> user_temp_dir() {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH + 1)
        return fail(fmt::format("Cannot determine the temporary directory: {}", windows::last_error_text()));
    std::wstring text(buffer, length);
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return existing_folder(fs::path(text), Redirect::Refused);
}

Result<fs::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(windows::last_error_text());
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace kestrun::platform

/*
 * Finds the user's folders from environment variables, falling back to places under the home
 * folder or, for temporary files, to /tmp. The data, config and download folders share one lookup
 * rule. The download and temporary folders are also created and then checked on disk, while the
 * others are only computed and may not exist.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace kestrun::platform {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::optional<fs::path> home_dir() {
    if (auto home = env("HOME")) return fs::path(*home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The call returns 0 with a null result when the user has no entry, so both are tested. The
    // folder's text lies in the local buffer and is copied into the path before returning.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

namespace {

std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    // A relative value is ignored like an unset one: XDG_DATA_HOME=data still gives
    // ~/.local/share.
    if (auto value = env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback_under_home;
}

}  // namespace

std::optional<fs::path> local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> config_home_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> download_dir() {
    auto dir = xdg_dir("XDG_DOWNLOAD_DIR", "Downloads");
    if (!dir) return fail("Cannot determine home directory");
    // Only the last folder is created; a missing parent is a failure. An existing entry passes
    // here and is judged below.
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("Cannot create {}: {}", dir->string(), std::strerror(errno)));
    struct stat st {};
    // Follows links, so a link to a folder is accepted here, unlike in user_temp_dir.
    if (stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir->string()));
    return *dir;
}

Result<fs::path> user_temp_dir() {
    fs::path base = env("TMPDIR").value_or("/tmp");
    const uid_t uid = getuid();
    fs::path dir = base / fmt::format("kestrun-{}", uid);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("Cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
    struct stat st {};
    // Looks at the entry itself, so a link is seen as a link and fails the folder test below.
    if (lstat(dir.c_str(), &st) != 0) {
        return fail(fmt::format("Cannot inspect {}: {}", dir.string(), std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
        return fail(fmt::format("{} is not a folder of this user", dir.string()));
    }
    // Any permission bit for group or others refuses the folder: 0750 & 077 leaves 050, while 0700
    // leaves 0.
    if ((st.st_mode & 077) != 0) {
        return fail(fmt::format("{} is open to other users", dir.string()));
    }
    return dir;
}

Result<fs::path> executable_path() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    // Once an update replaces the running file, the link reads "<path> (deleted)"; the
    // path itself then names the new file, which is the one to start again.
    constexpr std::string_view deleted = " (deleted)";
    if (const auto& text = path.native(); text.ends_with(deleted))
        return fs::path(text.substr(0, text.size() - deleted.size()));
    return path;
}

}  // namespace kestrun::platform

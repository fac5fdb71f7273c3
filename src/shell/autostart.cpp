#include "shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kestrun {

namespace fs = std::filesystem;

std::optional<fs::path> autostart_entry_path() {
    auto config = platform::config_home_dir();
    if (!config) return std::nullopt;
    return *config / "autostart" / kAutostartEntryName;
}

std::string desktop_exec_value(const std::string& program) {
    // First the quoting of an Exec argument...
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // a literal percent sign is "%%"
        quoted += c;
    }
    quoted += '"';
    // ...then the escapes every string value of the file takes.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::string autostart_entry_text(const std::string& program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kestrun Panel\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_value(program));
}

namespace {

// Writes the entry beside its final place and renames it there, so a reader never sees
// half a file.
Status write_entry(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    const fs::path partial = path.parent_path() / fmt::format(".{}.{}.tmp", kAutostartEntryName, ::getpid());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(platform::os_error_text(errno));
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(partial.c_str());
            return fail(platform::os_error_text(saved));
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(partial.c_str());
        return fail(platform::os_error_text(saved));
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(partial.c_str());
        return fail(platform::os_error_text(saved));
    }
    return {};
}

}  // namespace

Result<bool> get_autostart() {
    auto path = autostart_entry_path();
    if (!path) return fail("Failed to run reg query: Cannot determine the configuration folder");
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(fmt::format("Failed to run reg query: {}", platform::os_error_text(errno)));
}

Status set_autostart(bool enabled, const ExecutablePathFn& executable_path) {
    if (enabled) {
        auto exe = executable_path();
        if (!exe) return fail(fmt::format("Failed to get exe path: {}", exe.error()));
        auto path = autostart_entry_path();
        if (!path) return fail("Failed to run reg add: Cannot determine the configuration folder");
        auto written = write_entry(*path, autostart_entry_text(platform::utf8_lossy(exe->string())));
        if (!written) return fail(fmt::format("reg add failed: {}", written.error()));
        return {};
    }
    auto path = autostart_entry_path();
    if (!path) return fail("Failed to run reg delete: Cannot determine the configuration folder");
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return fail(fmt::format("reg delete failed: {}", platform::os_error_text(errno)));
    }
    return {};
}

Status set_autostart(bool enabled) { return set_autostart(enabled, platform::executable_path); }

}  // namespace kestrun

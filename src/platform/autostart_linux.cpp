#include "platform/autostart_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoConfigFolder = "Cannot determine the configuration folder";

std::unexpected<AutostartError> cannot_locate() {
    return std::unexpected(AutostartError{AutostartFailure::Locate, kNoConfigFolder});
}

std::unexpected<AutostartError> cannot_apply(std::string text) {
    return std::unexpected(AutostartError{AutostartFailure::Apply, std::move(text)});
}

std::string entry_file_name(const std::string& name) { return name + ".desktop"; }

std::optional<fs::path> entry_path(const std::string& name) {
    auto config = config_home_dir();
    if (!config) return std::nullopt;
    return *config / "autostart" / entry_file_name(name);
}

// Writes the entry beside its final place and renames it there, so a reader never sees
// half a file.
Status write_entry(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    const fs::path partial =
        path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(partial.c_str());
            return fail(os_error_text(saved));
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(partial.c_str());
        return fail(os_error_text(saved));
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(partial.c_str());
        return fail(os_error_text(saved));
    }
    return {};
}

}  // namespace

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

std::string autostart_entry_text(const AutostartEntry& entry, const std::string& program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        entry.display_name, desktop_exec_value(program));
}

std::expected<bool, AutostartError> autostart_entry_exists(const std::string& name) {
    auto path = entry_path(name);
    if (!path) return cannot_locate();
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return cannot_apply(os_error_text(errno));
}

std::expected<void, AutostartError> write_autostart_entry(const AutostartEntry& entry, const fs::path& program) {
    auto path = entry_path(entry.name);
    if (!path) return cannot_locate();
    auto written = write_entry(*path, autostart_entry_text(entry, utf8_lossy(program.string())));
    if (!written) return cannot_apply(written.error());
    return {};
}

std::expected<void, AutostartError> remove_autostart_entry(const std::string& name) {
    auto path = entry_path(name);
    if (!path) return cannot_locate();
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return cannot_apply(os_error_text(errno));
    return {};
}

}  // namespace kestrun::platform

// The autostart entry's file; reading its keys is GLib's (autostart_keyfile_linux.cpp).
#include "platform/autostart_linux.h"

#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

namespace {

// Text of the Locate stage, kept apart from the system's texts because no system call gives one
// for a missing configuration folder.
constexpr const char* kNoConfigFolder = "Cannot determine the configuration folder";

// Used where entry_path gives no path, before any file has been touched.
std::unexpected<AutostartError> cannot_locate() {
    return std::unexpected(AutostartError{AutostartFailure::Locate, kNoConfigFolder});
}

// Wraps the text of a failed read, write or removal, so callers can tell it from a folder that was
// not found.
std::unexpected<AutostartError> cannot_apply(std::string text) {
    return std::unexpected(AutostartError{AutostartFailure::Apply, std::move(text)});
}

std::string entry_file_name(const std::string& name) { return name + ".desktop"; }

// Only builds the path: nothing here checks or creates the file or its folder. The name
// "KestrunPanel" gives <config>/autostart/KestrunPanel.desktop.
std::optional<fs::path> entry_path(const std::string& name) {
    auto config = config_home_dir();
    if (!config) return std::nullopt;
    return *config / "autostart" / entry_file_name(name);
}

// The system's text of a failed file operation.
std::string system_text(const std::error_code& error) { return os_error_text(error.value()); }

// "Not a directory" counts as absent too: when a parent in the path is a plain file, no entry can
// exist below it.
bool is_absent(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace

// Two passes in a fixed order, because a reader undoes the file's string escapes first and the
// Exec quoting second. A dollar sign becomes \$ in the first pass and \\$ in the second; one
// backslash in the path ends as four.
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

std::expected<bool, AutostartError> autostart_entry_enabled(const std::string& name) {
    auto path = entry_path(name);
    if (!path) return cannot_locate();
    auto info = link_info(*path);
    // Absence is settled before the read, so a missing entry answers false and other failures stay
    // errors.
    if (!info && is_absent(info.error())) return false;
    if (!info) return cannot_apply(system_text(info.error()));
    auto text = read_file(*path);
    if (!text) return cannot_apply(text.error());
    return autostart_text_enabled(*text);
}

std::expected<void, AutostartError> write_autostart_entry(const AutostartEntry& entry, const fs::path& program) {
    auto path = entry_path(entry.name);
    if (!path) return cannot_locate();
    std::error_code ec;
    // Folders that already exist are no error here, so a first entry and a later one take the same
    // path.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return cannot_apply(ec.message());
    // Written beside its final place and renamed there, so a reader never sees half a file.
    const auto text = autostart_entry_text(entry, utf8_lossy(program.string()));
    auto written = write_file_atomically(*path, text, kReadableFile);
    if (!written) return cannot_apply(system_text(written.error()));
    return {};
}

std::expected<void, AutostartError> remove_autostart_entry(const std::string& name) {
    auto path = entry_path(name);
    if (!path) return cannot_locate();
    // An absent entry already has the wished state, so only other failures are passed on.
    if (auto removed = remove_file(*path); !removed && !is_absent(removed.error())) {
        return cannot_apply(system_text(removed.error()));
    }
    return {};
}

}  // namespace kestrun::platform

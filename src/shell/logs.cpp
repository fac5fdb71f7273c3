/*
 * Writes the panel's two logs, sends log events to the page and cuts long logs. The debug writers
 * meet in write_debug_line, which asks log_folder for the place on every call, while the
 * interface's command writes its own file and reports its errors. Text is masked separately for
 * each place it goes to: file, event and standard error. The fallback folder is the state shared
 * between threads, guarded by its mutex.
 */
#include "shell/logs.h"

#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <mutex>

#include "platform/calendar_time.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/command_results.h"
#include "shell/secrets.h"

namespace kestrun {

namespace fs = std::filesystem;

std::string format_debug_line(std::chrono::system_clock::time_point when, std::string_view tag,
                              std::string_view message) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    const std::tm local = platform::local_calendar_time(t);
    // The format gives 19 characters for a four-digit year, such as "2024-05-01 09:30:00", and
    // strftime adds the terminating zero.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("[{}] {}{}\n", stamp, tag, message);
}

namespace {

// The private folder made in place of a per-user temporary folder that is not ours, by
// the shared folder it stands in for.
struct FallbackFolder {
    // Held while the two paths below are read or changed.
    std::mutex mutex;
    fs::path shared;
    fs::path folder;
};

FallbackFolder& fallback_folder() {
    static FallbackFolder f;
    return f;
}

// The permission bits must equal kPrivateFolder exactly; a folder that cannot be examined counts
// as not private.
bool is_private_folder(const fs::path& path) {
    auto info = platform::link_info(path);
    return info && info->kind == platform::FileKind::Directory &&
           (info->permissions & fs::perms::mask) == platform::kPrivateFolder;
}

void write_debug_line(std::string_view tag, std::string_view message) {
    auto dir = log_folder();
    if (!dir) return;
    (void)platform::append_to_file(*dir / kDebugLogName,
                                   format_debug_line(std::chrono::system_clock::now(), tag, mask_secrets(message)));
}

void emit_backend_log(const App& app, std::string_view level, std::string_view category, std::string_view message) {
    // Built as plain json, so the members reach the page sorted by name: category, level, message.
    json payload = {{"level", level}, {"category", category}, {"message", mask_secrets(message)}};
    try {
        app.emit("backend-log", payload);
    } catch (...) {
        // A failed delivery costs the event only.
    }
}

}  // namespace

// The per-user folder is tried on every call, so logging returns to it as soon as it is usable
// again.
Result<fs::path> log_folder() {
    auto temp = platform::user_temp_dir();
    if (temp) return temp;
    const fs::path shared = fs::path(platform::env("TMPDIR").value_or("/tmp"));
    auto& f = fallback_folder();
    // Held until the new folder is recorded, so that two threads logging at once cannot each make
    // one.
    std::lock_guard lock(f.mutex);
    // The remembered folder serves only while TMPDIR names the same place and the folder is still
    // there and private; otherwise another is made.
    if (f.shared == shared && !f.folder.empty() && is_private_folder(f.folder)) return f.folder;
    auto made = platform::make_unique_folder(shared, "kestrun-log-");
    if (!made) return fail(fmt::format("{}; no private log folder: {}", temp.error(), made.error().message()));
    f.shared = shared;
    f.folder = *made;
    // Appended directly, not through debug_log: that would come back into log_folder and lock the
    // mutex this thread already holds.
    const std::string why = fmt::format("[Logs] {}; logging to {}", temp.error(), made->string());
    (void)platform::append_to_file(*made / kDebugLogName,
                                   format_debug_line(std::chrono::system_clock::now(), "", why));
    std::fprintf(stderr, "%s\n", why.c_str());
    return *made;
}

void trim_log_file(const fs::path& log, std::uintmax_t above, std::uintmax_t keep) {
    auto file = platform::File::open_for_reading(log, platform::Links::Refuse);
    if (!file) return;
    auto info = file->info();
    if (!info || info->kind != platform::FileKind::Regular || info->size <= above) return;
    // Only the end that is kept is read, however long the log has grown.
    const std::uintmax_t from = info->size > keep ? info->size - keep : 0;
    auto text = file->read_range(from, static_cast<size_t>(info->size - from));
    if (!text) return;
    size_t keep_from = 0;
    // The read may begin in the middle of a line, so text up to the first line feed is dropped.
    // Without a line feed, everything read is kept.
    if (const auto lf = text->find('\n'); lf != std::string::npos) keep_from = lf + 1;
    // Opened with its contents kept, because the identity check comes first; the file is emptied
    // only once it has passed.
    auto out = platform::File::create(log, platform::Creation::KeepContents, platform::kPrivateFile);
    if (!out) return;
    // The same file that was read, not one put in its place meanwhile.
    if (auto now = out->info(); !now || now->identity != info->identity) return;
    std::string trimmed = "--- truncated ---\n";
    trimmed.append(*text, keep_from);
    if (out->truncate()) (void)out->write_all(trimmed);
}

void debug_log(std::string_view message) { write_debug_line("", message); }

void qemu_debug_log(std::string_view message) { write_debug_line("[QEMU] ", message); }

void install_log(const App& app, std::string_view level, std::string_view message) {
    debug_log(message);
    emit_backend_log(app, level, "Install", message);
    const auto masked = mask_secrets(message);  // standard error may well end in a log too
    std::fprintf(stderr, "%.*s\n", static_cast<int>(masked.size()), masked.data());
}

void gateway_log(const App& app, std::string_view level, std::string_view message) {
    debug_log(message);
    emit_backend_log(app, level, "Gateway", message);
}

Status append_debug_log(std::string_view line) {
    auto dir = log_folder();
    if (!dir) return fail(fmt::format("Failed to open log file: {}", dir.error()));
    std::string record = mask_secrets(line);
    // The line feed joins the record before the append, so that line and ending go out together.
    record += '\n';
    auto written = platform::append_to_file(*dir / kInterfaceLogName, record);
    if (!written) {
        const auto& e = written.error();
        // The stage of the failure picks the text, telling a log that could not be opened from one
        // that could not be written.
        if (e.stage == platform::AppendFailure::Open) return fail(fmt::format("Failed to open log file: {}", e.text));
        return fail(fmt::format("Failed to write to log file: {}", e.text));
    }
    return {};
}

void register_log_commands(CommandTable& table) {
    table.add({"append_debug_log", Mode::Async, {text("line")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(append_debug_log(c.args.text("line")));
               }});
}

}  // namespace kestrun

#include "shell/logs.h"

#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"

namespace kestrun {

std::string format_debug_line(std::chrono::system_clock::time_point when, std::string_view tag,
                              std::string_view message) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("[{}] {}{}\n", stamp, tag, message);
}

namespace {

void write_debug_line(std::string_view tag, std::string_view message) {
    auto dir = platform::user_temp_dir();
    if (!dir) return;
    (void)platform::append_to_file(*dir / kDebugLogName,
                                   format_debug_line(std::chrono::system_clock::now(), tag, message));
}

void emit_backend_log(const App& app, std::string_view level, std::string_view category, std::string_view message) {
    json payload = {{"level", level}, {"category", category}, {"message", message}};
    try {
        app.emit("backend-log", payload);
    } catch (...) {
        // A failed delivery costs the event only.
    }
}

}  // namespace

void debug_log(std::string_view message) { write_debug_line("", message); }

void qemu_debug_log(std::string_view message) { write_debug_line("[QEMU] ", message); }

void install_log(const App& app, std::string_view level, std::string_view message) {
    debug_log(message);
    emit_backend_log(app, level, "Install", message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

void gateway_log(const App& app, std::string_view level, std::string_view message) {
    debug_log(message);
    emit_backend_log(app, level, "Gateway", message);
}

Status append_debug_log(std::string_view line) {
    auto dir = platform::user_temp_dir();
    if (!dir) return fail(fmt::format("Failed to open log file: {}", dir.error()));
    std::string record(line);
    record += '\n';
    auto written = platform::append_to_file(*dir / kInterfaceLogName, record);
    if (!written) {
        const auto& e = written.error();
        if (e.stage == platform::AppendFailure::Open) return fail(fmt::format("Failed to open log file: {}", e.text));
        return fail(fmt::format("Failed to write to log file: {}", e.text));
    }
    return {};
}

void register_log_commands(CommandTable& table) {
    table.add({"append_debug_log", Mode::Async, {text("line")}, [](CommandContext& c) -> CommandResult {
                   TRY(append_debug_log(c.args.text("line")));
                   return nullptr;
               }});
}

}  // namespace kestrun

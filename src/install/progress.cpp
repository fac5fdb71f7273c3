/*
 * Turns progress records into JSON and emits them through the App. The two emit_progress overloads
 * share one template, which needs nothing from a record but to_json; emit_install_step builds a
 * StepProgress and sends it as an install progress event.
 */
#include "install/progress.h"

namespace kestrun::install {

namespace {

// No error becomes an explicit null, so the "error" key is present in both kinds of record.
ordered_json error_value(const std::optional<std::string>& error) {
    if (error) return *error;
    return nullptr;
}

template <class Record>
void send(const App& app, std::string_view event, const Record& record) {
    // Emitters drop what they cannot deliver; nothing comes back to the operation.
    app.emit(event, record.to_json());
}

}  // namespace

ordered_json StepProgress::to_json() const {
    ordered_json out = ordered_json::object();
    out["step"] = step;
    out["progress"] = progress;
    out["message"] = message;
    out["completed"] = completed;
    out["error"] = error_value(error);
    return out;
}

// Unlike StepProgress, this record has no "completed" key.
ordered_json InstallProgress::to_json() const {
    ordered_json out = ordered_json::object();
    out["step"] = step;
    out["progress"] = progress;
    out["message"] = message;
    out["error"] = error_value(error);
    return out;
}

void emit_progress(const App& app, std::string_view event, const StepProgress& record) { send(app, event, record); }

void emit_progress(const App& app, std::string_view event, const InstallProgress& record) { send(app, event, record); }

// The record owns its strings: the step is copied from the view, while message and error, taken by
// value, are moved in.
void emit_install_step(const App& app, std::string_view step, uint32_t progress, std::string message,
                       bool completed, std::optional<std::string> error) {
    emit_progress(app, kInstallProgressEvent,
                  StepProgress{std::string(step), progress, std::move(message), completed, std::move(error)});
}

}  // namespace kestrun::install

#pragma once
// Stand-in for the shared install-progress helper: one "install-progress" event with the
// step record {step, progress, message, completed, error}, error null
// when the stage did not fail. A failed delivery is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/events.h"

namespace kestrun::runtime_progress {

inline void emit(const App& app, std::string_view step, uint32_t progress, std::string_view message,
                 bool completed, const std::optional<std::string>& error = std::nullopt) {
    json payload;
    payload["step"] = step;
    payload["progress"] = progress;
    payload["message"] = message;
    payload["completed"] = completed;
    payload["error"] = error ? json(*error) : json(nullptr);
    app.emit("install-progress", payload);
}

}  // namespace kestrun::runtime_progress

#pragma once
// Progress reports of installers and other long operations, sent to the interface as
// events while the command still runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::install {

inline constexpr std::string_view kInstallProgressEvent = "install-progress";
inline constexpr std::string_view kSetupProgressEvent = "setup-progress";
inline constexpr std::string_view kQemuInstallProgressEvent = "qemu-install-progress";

// The current payload: {step, progress, message, completed, error}, in that order;
// `error` is always written, null when the stage did not fail.
struct StepProgress {
    std::string step;
    uint32_t progress = 0;
    std::string message;
    bool completed = false;
    std::optional<std::string> error;

    ordered_json to_json() const;
};

// The older payload without `completed`: {step, progress, message, error}.
struct InstallProgress {
    std::string step;
    uint32_t progress = 0;
    std::string message;
    std::optional<std::string> error;

    ordered_json to_json() const;
};

// Sends one progress event. A failed delivery is ignored: the operation goes on as if it
// had been sent. Call it from the task that runs the operation, so its events stay in order.
void emit_progress(const App& app, std::string_view event, const StepProgress& record);
void emit_progress(const App& app, std::string_view event, const InstallProgress& record);

// The common case: a StepProgress on "install-progress".
void emit_install_step(const App& app, std::string_view step, uint32_t progress, std::string message,
                       bool completed = false, std::optional<std::string> error = std::nullopt);

}  // namespace kestrun::install

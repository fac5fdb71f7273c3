/*
 * Decides whether a start becomes the user's one panel or ends in favour of the one that runs, and
 * words what it prints. The winner of take gets a PanelInstance, whose hand_over answers later
 * starts; the others get an exit code. Serving begins inside take, before the caller can set a
 * focus callback or an address, so hand_over must cope with either missing. mutex_ guards both.
 */
#include "host/panel_instance.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "platform/process_id.h"
#include "shell/process_roles.h"

namespace kestrun::host {

namespace {

// What a window panel prints on a later start, whether its window is there yet or not (the
// one place this line is written).
constexpr const char* kFocusText = "[Panel] Another instance tried to start - focusing existing window\n";
constexpr const char* kNoWindowText =
    "[Panel] Another instance tried to start - this panel serves its page without a window\n";

}  // namespace

std::string another_panel_text(const RunningPanel& running) {
    const std::string who = running.pid > 0 ? fmt::format(" (PID {})", running.pid) : std::string();
    if (running.window)
        return fmt::format("[Panel] A panel already runs for this user{}, in its window, brought to the front; "
                           "this start ends",
                           who);
    // With pid 42 and no address yet, the text reads "for this user (PID 42), serving its page
    // (open the address ...": each unknown part drops out together with its leading space.
    const std::string where = running.address.empty() ? std::string() : " at " + running.address;
    return fmt::format("[Panel] A panel already runs for this user{}, serving its page{} (open the address with "
                       "the key it printed when it started); this start ends",
                       who, where);
}

std::string unanswered_panel_text(platform::ProcessId pid) {
    const std::string who = pid > 0 ? fmt::format(" (PID {})", pid) : std::string();
    return fmt::format("[Panel] A panel already runs for this user{} but does not answer (it may hang: end that "
                       "process, then start again); this start ends",
                       who);
}

std::string no_lock_text(std::string_view reason) {
    return fmt::format("[Panel] cannot take the single-instance lock: {}; the panel does not run without it "
                       "(make that path a folder of this user's own, or remove it, and start again)",
                       reason);
}

PanelInstance::PanelInstance(Kind kind, std::unique_ptr<SingleInstance> instance)
    : kind_(kind), instance_(std::move(instance)) {}

PanelInstance::~PanelInstance() = default;

std::variant<std::unique_ptr<PanelInstance>, int> PanelInstance::take(Kind kind, const std::vector<std::string>& args,
                                                                      const SingleInstanceOptions& options) {
    std::error_code ec;
    // The error_code overload does not throw: without a readable working directory, cwd is empty
    // and the start still goes on.
    const auto cwd = std::filesystem::current_path(ec);
    auto acquired = SingleInstance::acquire(options, HandOver{cwd.string(), args});
    if (!acquired) return shell::cannot_start_here(no_lock_text(acquired.error()));
    switch (acquired->role) {
        case SingleInstance::Role::First: {
            std::unique_ptr<PanelInstance> panel(new PanelInstance(kind, std::move(acquired->instance)));
            // The callback keeps a raw pointer. It stays valid when the unique_ptr moves to the
            // caller, because the object itself does not move.
            panel->instance_->serve([p = panel.get()](HandOver) { return p->hand_over(); });
            return panel;
        }
        case SingleInstance::Role::HandedOver:
            // A window beside a window: that window is the user's panel now, as asked.
            if (kind == Kind::Window && acquired->running.window) return 0;
            // Reached by any --serve-ui start, and by a window start beside a panel without a
            // window.
            return shell::another_panel_runs(another_panel_text(acquired->running));
        case SingleInstance::Role::Unanswered:
            break;
    }
    return shell::another_panel_runs(unanswered_panel_text(acquired->running.pid));
}

void PanelInstance::set_focus(std::function<void()> focus) {
    // Waits for a hand-over in progress, so once this returns the previous callback is no longer
    // running and what it refers to may go away.
    std::lock_guard lock(mutex_);
    focus_ = std::move(focus);
}

void PanelInstance::set_address(std::string origin) {
    std::lock_guard lock(mutex_);
    address_ = std::move(origin);
}

RunningPanel PanelInstance::hand_over() {
    std::lock_guard lock(mutex_);
    RunningPanel running;
    running.pid = platform::current_process_id();
    running.window = kind_ == Kind::Window;
    if (kind_ == Kind::ServeUi) {
        running.address = address_;
        std::fputs(kNoWindowText, stderr);
    } else {
        // Runs with mutex_ held, and std::mutex is not recursive: a callback that calls set_focus
        // or set_address on this thread would deadlock.
        if (focus_) focus_();
        std::fputs(kFocusText, stderr);
    }
    return running;
}

}  // namespace kestrun::host

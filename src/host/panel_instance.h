#pragma once
// One panel per user, however it runs: in its window or with --serve-ui, under the
// watchdog or started with --run alone. The panel takes the single instance
// (single_instance.h) before it opens anything; a later start of any kind hands over to
// the running panel and ends:
//   - a window start beside a window: that window comes to the front, the start ends with 0;
//   - a --serve-ui start, or any start beside a --serve-ui panel: it prints that a panel
//     runs already, with its PID and how to reach it, and ends with
//     shell::kAnotherPanelRunsExit (a window it found comes to the front as well);
//   - a holder of the lock that does not answer (a panel that hangs): the start says so and
//     ends with that code too.
// Without the lock (its folder is a link, a file or another user's) no panel runs: the start
// says why and ends with shell::kCannotStartHereExit. A folder of this user's own that is
// open to others is made private (0700) first.
// The address of a --serve-ui panel is given without its key: the key stays where the
// panel that made it printed it, on that panel's own output, and never reaches another
// process's output or the logs.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/single_instance.h"

namespace kestrun::host {

// What a start that cannot take the single instance prints before it ends (`reason`: the
// lock folder's fault, platform::make_private_folder).
std::string no_lock_text(std::string_view reason);

// What a start that found `running` prints before it ends.
std::string another_panel_text(const RunningPanel& running);
// ... when the holder of the lock did not answer within the ask limit; `pid` as it
// recorded it (0: unknown).
std::string unanswered_panel_text(platform::ProcessId pid);

class PanelInstance {
public:
    enum class Kind { Window, ServeUi };

    // Takes the single instance for a panel of `kind`, or hands over to the running panel:
    // the instance to run with, or the exit code to end with (the text printed already).
    // The panel never runs without the lock: where its folder cannot be had (a link, a
    // file, another user's folder) the start ends with shell::kCannotStartHereExit, saying
    // why (no_lock_text), and its watchdog does not start it again.
    static std::variant<std::unique_ptr<PanelInstance>, int> take(Kind kind, const std::vector<std::string>& args,
                                                                  const SingleInstanceOptions& options);
    ~PanelInstance();  // stops serving hand-overs first

    // The window's: brings it forward on a later start (called on the serving thread; post
    // it on). Empty: none (the window is gone, or not there yet).
    void set_focus(std::function<void()> focus);
    // --serve-ui: the page's origin, once it listens.
    void set_address(std::string origin);

private:
    PanelInstance(Kind kind, std::unique_ptr<SingleInstance> instance);
    RunningPanel hand_over();

    const Kind kind_;
    std::mutex mutex_;  // held while a hand-over is answered
    std::function<void()> focus_;
    std::string address_;
    std::unique_ptr<SingleInstance> instance_;  // last: it stops serving before the rest goes
};

}  // namespace kestrun::host

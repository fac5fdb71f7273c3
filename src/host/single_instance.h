#pragma once
// One panel per user: a lock named after the application identifier and a local socket
// beside it, in a private (0700) folder of the panel's own in the user's data folder
// (panel_state.h), so every start on the same files finds it, whatever its session's
// XDG_RUNTIME_DIR (platform/single_instance.h). A later start hands its working folder and
// arguments to the running panel over the socket, reads back what that panel is
// (RunningPanel) and ends; the running panel hears only peers of the same user. Asking is
// bounded in all (ask_limit), connecting included: a panel that hangs is named by the PID
// it recorded beside the lock. panel_instance.h decides what a start does with it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/process_id.h"
#include "platform/single_instance.h"

namespace kestrun::host {

struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
};

// The running panel's answer to a later start.
struct RunningPanel {
    platform::ProcessId pid = 0;  // 0: not said (a panel of an older build answers "ok")
    bool window = true;           // false: it serves its page on loopback (--serve-ui)
    // --serve-ui: the page's origin ("http://127.0.0.1:PORT/"), never its key; empty until
    // it listens.
    std::string address;
};

struct SingleInstanceOptions {
    std::string identifier;  // the application identifier
    std::filesystem::path runtime_dir;  // empty: the panel's own folder (panel_state_dir)
    int connect_attempts = 20;
    std::chrono::milliseconds retry_wait{100};
    // The longest wait for one answer of the holder, and for all the asking together.
    std::chrono::milliseconds answer_wait{2000};
    std::chrono::milliseconds ask_limit{5000};
};

class SingleInstance {
public:
    // First: this process holds the lock. HandedOver: the holder took the hand-over and
    // answered. Unanswered: the lock stayed held by a process that did not answer within
    // the retries (a panel that hangs): no second panel runs beside it either.
    enum class Role { First, HandedOver, Unanswered };
    struct Acquired {
        Role role = Role::Unanswered;
        std::unique_ptr<SingleInstance> instance;  // First only: the lock, listening
        // HandedOver: what the holder said. Unanswered: its PID as it recorded it (0: none).
        RunningPanel running;
    };

    // Takes the lock or hands over to the panel that holds it; a holder that ends meanwhile
    // lets the lock go to this start.
    static Result<Acquired> acquire(const SingleInstanceOptions& options, const HandOver& self);
    ~SingleInstance();

    // Serves hand-overs on a thread of its own; `on_hand_over` runs there (post on what
    // must run elsewhere) and gives the answer.
    void serve(std::function<RunningPanel(HandOver)> on_hand_over);

    std::filesystem::path socket_path() const { return lock_->socket_path(); }

private:
    explicit SingleInstance(std::unique_ptr<platform::InstanceLock> lock) : lock_(std::move(lock)) {}
    std::unique_ptr<platform::InstanceLock> lock_;
};

// The runtime folder: created 0700 when missing, refused when it is a link, belongs to
// another user or is open to others.
Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& base, const std::string& identifier);

}  // namespace kestrun::host

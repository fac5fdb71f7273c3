#pragma once
// One panel per user: a lock named after the application identifier and a local socket
// beside it, in a private (0700) runtime folder (platform/single_instance.h). A later
// start hands its working folder and arguments to the running panel over the socket and
// ends; the running panel hears only peers of the same user.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/single_instance.h"

namespace kestrun::host {

struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
};

struct SingleInstanceOptions {
    std::string identifier;  // the application identifier
    std::filesystem::path runtime_dir;  // empty: $XDG_RUNTIME_DIR, else the private temp folder
    int connect_attempts = 20;
    std::chrono::milliseconds retry_wait{100};
};

class SingleInstance {
public:
    enum class Role { First, HandedOver, Second };

    // Takes the lock or hands over to the panel that holds it. When the lock is held but
    // its socket does not answer within the retries, the answer is Second (run anyway).
    static Result<std::unique_ptr<SingleInstance>> acquire(const SingleInstanceOptions& options, const HandOver& self,
                                                           Role& role);
    ~SingleInstance();

    // Serves hand-overs on a thread of its own; `on_hand_over` runs there (post it on).
    void serve(std::function<void(HandOver)> on_hand_over);

    std::filesystem::path socket_path() const { return lock_->socket_path(); }

private:
    explicit SingleInstance(std::unique_ptr<platform::InstanceLock> lock) : lock_(std::move(lock)) {}
    std::unique_ptr<platform::InstanceLock> lock_;
};

// The runtime folder: created 0700 when missing, refused when it is a link, belongs to
// another user or is open to others.
Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& base, const std::string& identifier);

}  // namespace kestrun::host

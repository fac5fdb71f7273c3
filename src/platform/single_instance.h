#pragma once
// One holder per lock folder, and a channel to it: the lock "instance.lock" and the local
// socket "instance.sock" in a private folder. The process that takes the lock listens on
// the socket; a later process may send the holder one line and read one line back. Only
// processes of the same user are heard.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

// Makes `dir` a folder only this user can enter: created (0700) when missing, made 0700
// when it is this user's and open to others; refused, saying why, when it is a link ("…
// is a link, not a folder of this user's own"), no folder ("… is not a folder") or another
// user's ("… belongs to another user (uid N)").
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& dir);

class InstanceLock {
public:
    // Called on the serving thread with each line a peer sent; `answer` sends one line
    // back to that peer.
    using Handler = std::function<void(const std::string& line, const std::function<void(std::string_view)>& answer)>;

    // Opens the lock in `folder` (see make_private_folder) without taking it.
    static Result<std::unique_ptr<InstanceLock>> open(const std::filesystem::path& folder);
    ~InstanceLock();  // stops serving; a holder removes its socket and lets the lock go
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting; false while another holds it.
    bool try_take();

    // Sends `line` to the holder and waits for its one-line answer, the whole exchange
    // bounded by `limit` (Linux: connecting included, so a holder that stopped accepting
    // cannot hold the caller); nothing when no holder listens or none answers in time.
    std::optional<std::string> ask_holder(std::string_view line, std::chrono::milliseconds limit);

    // Closes our handle of the lock without taking it (a process that runs anyway).
    void let_go();

    // For the holder: replaces a socket left by a crashed holder with ours (0600).
    Status listen();

    // Serves peers on a thread of its own, waiting up to `limit` for each one's line.
    // Does nothing before listen() or when already serving.
    void serve(Handler handler, std::chrono::milliseconds limit);

    std::filesystem::path socket_path() const;

private:
    struct State;  // the system's handles
    explicit InstanceLock(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestrun::platform

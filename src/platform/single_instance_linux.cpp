#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "platform/file_lock.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

// Socket addresses are short (108 bytes); the folder is reached through its descriptor so
// a long runtime path still fits.
bool fill_address(sockaddr_un& address, int dir_fd) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string p = fmt::format("/proc/self/fd/{}/{}", dir_fd, kSocketName);
    if (p.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Sends every byte; a peer gone meanwhile fails the send instead of raising SIGPIPE.
bool send_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_line(int fd, std::string_view line) {
    std::string data(line);
    data += '\n';
    return send_all(fd, data);
}

using Clock = std::chrono::steady_clock;

// What is left until `deadline`, for poll: at least 0.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 0x7fffffff));
}

// Waits for `events` on `fd` until `deadline`; false when the time passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Reads up to a line feed (at most 1 MiB) until `deadline`.
std::optional<std::string> read_line_until(int fd, Clock::time_point deadline) {
    std::string out;
    char buf[4096];
    while (out.size() < (1u << 20)) {
        if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

// Reads up to a line feed, waiting at most `limit` for each piece (the serving side).
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string out;
    char buf[4096];
    while (out.size() < (1u << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

// Connects without blocking: a holder that stopped accepting (a panel that hangs fills
// its queue) makes a blocking connect wait for ever. False when no holder listens, its
// queue is full, or `deadline` passed.
bool connect_until(int fd, const sockaddr_un& address, Clock::time_point deadline) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Sends a line until `deadline` on a socket that does not block.
bool write_line_until(int fd, std::string_view line, Clock::time_point deadline) {
    std::string data(line);
    data += '\n';
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool peer_is_same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

struct InstanceLock::State {
    fs::path socket_path;
    fs::path lock_path;
    int dir_fd = -1;
    bool let_go = false;
    std::optional<FileLock> held;  // while this handle holds the lock
    int listen_fd = -1;
    int wake_fds[2] = {-1, -1};
    std::unique_ptr<std::thread> thread;
};

Result<fs::path> make_private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    // Looked at and mended through one descriptor, never through a link: what was looked
    // at is what is made private.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(fmt::format("{} is a link, not a folder of this user's own", dir.string()));
        if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return fail(fmt::format("{} is not a folder", dir.string()));
        return fail(fmt::format("cannot open {}: {}", dir.string(), std::strerror(error)));
    }
    struct stat st;
    std::string refused;
    if (::fstat(fd, &st) != 0) {
        refused = fmt::format("cannot open {}: {}", dir.string(), std::strerror(errno));
    } else if (st.st_uid != ::getuid()) {
        refused = fmt::format("{} belongs to another user (uid {})", dir.string(), st.st_uid);
    } else if ((st.st_mode & 07077) != 0 && ::fchmod(fd, 0700) != 0) {
        // Ours but open to others (made by hand, or by an older start): made private.
        refused = fmt::format("{} is open to other users and cannot be made private: {}", dir.string(),
                              std::strerror(errno));
    }
    ::close(fd);
    if (!refused.empty()) return fail(refused);
    return dir;
}

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<InstanceLock>> InstanceLock::open(const fs::path& folder) {
    std::unique_ptr<InstanceLock> lock(new InstanceLock(std::make_unique<State>()));
    auto& s = *lock->state_;
    s.socket_path = folder / kSocketName;
    s.dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s.dir_fd < 0) return fail(fmt::format("cannot open {}: {}", folder.string(), std::strerror(errno)));
    // The lock file is made now (0600, never through a link), so a folder that cannot hold
    // it says so at once.
    s.lock_path = folder / kLockName;
    if (auto file = File::create(s.lock_path, Creation::KeepContents, kPrivateFile); !file)
        return fail(fmt::format("cannot open {}: {}", s.lock_path.string(), file.error().message()));
    return lock;
}

bool InstanceLock::try_take() {
    auto& s = *state_;
    if (s.let_go) return false;
    if (!s.held) {
        if (auto taken = FileLock::try_acquire(s.lock_path)) s.held = std::move(*taken);
    }
    return s.held.has_value();
}

std::optional<std::string> InstanceLock::ask_holder(std::string_view line, std::chrono::milliseconds limit) {
    // The whole exchange, connect included, within `limit`.
    const auto deadline = Clock::now() + limit;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address;
    std::optional<std::string> answer;
    if (fill_address(address, state_->dir_fd) && connect_until(fd, address, deadline) &&
        write_line_until(fd, line, deadline)) {
        answer = read_line_until(fd, deadline);
    }
    ::close(fd);
    return answer;
}

void InstanceLock::let_go() {
    state_->held.reset();
    state_->let_go = true;
}

Status InstanceLock::listen() {
    auto& s = *state_;
    ::unlinkat(s.dir_fd, kSocketName, 0);  // left by a holder that crashed; we hold the lock
    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (s.listen_fd < 0 || !fill_address(address, s.dir_fd) ||
        ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::fchmodat(s.dir_fd, kSocketName, 0600, 0) != 0 || ::listen(s.listen_fd, 8) != 0)
        return fail(fmt::format("cannot listen on {}: {}", s.socket_path.string(), std::strerror(errno)));
    return {};
}

void InstanceLock::serve(Handler handler, std::chrono::milliseconds limit) {
    auto& s = *state_;
    if (s.listen_fd < 0 || s.thread) return;
    if (::pipe2(s.wake_fds, O_CLOEXEC) != 0) return;
    s.thread = std::make_unique<std::thread>([&s, handler = std::move(handler), limit] {
        for (;;) {
            pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fds[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int client = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            auto line = peer_is_same_user(client) ? read_line(client, limit) : std::nullopt;
            if (line) handler(*line, [client](std::string_view answer) { write_line(client, answer); });
            ::close(client);
        }
    });
}

fs::path InstanceLock::socket_path() const { return state_->socket_path; }

InstanceLock::~InstanceLock() {
    auto& s = *state_;
    if (s.thread) {
        [[maybe_unused]] auto n = ::write(s.wake_fds[1], "x", 1);
        s.thread->join();
    }
    for (int fd : s.wake_fds)
        if (fd >= 0) ::close(fd);
    if (s.listen_fd >= 0) {
        ::close(s.listen_fd);
        ::unlinkat(s.dir_fd, kSocketName, 0);
    }
    s.held.reset();
    if (s.dir_fd >= 0) ::close(s.dir_fd);
}

}  // namespace kestrun::platform

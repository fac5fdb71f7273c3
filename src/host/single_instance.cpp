#include "host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "platform/paths.h"

namespace kestrun::host {

namespace fs = std::filesystem;

namespace {

// Socket addresses are short (108 bytes); the folder is reached through its descriptor so
// a long runtime path still fits.
bool fill_address(sockaddr_un& address, int dir_fd) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string p = fmt::format("/proc/self/fd/{}/instance.sock", dir_fd);
    if (p.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
    return true;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to a line feed (at most 1 MiB), waiting at most `timeout_ms` for each piece.
std::optional<std::string> read_line(int fd, int timeout_ms) {
    std::string out;
    char buf[4096];
    while (out.size() < (1u << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

bool try_hand_over(int dir_fd, const HandOver& self) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address;
    bool ok = fill_address(address, dir_fd) &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok) {
        json message = {{"cwd", self.cwd}, {"args", self.args}};
        ok = write_all(fd, message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        auto answer = ok ? read_line(fd, 2000) : std::nullopt;
        ok = answer && *answer == "ok";
    }
    ::close(fd);
    return ok;
}

}  // namespace

Result<fs::path> private_runtime_dir(const fs::path& base, const std::string& identifier) {
    fs::path dir = base / fmt::format("kestrun-panel-{}", identifier);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("{} is not a private folder of this user", dir.string()));
    return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const SingleInstanceOptions& options,
                                                                const HandOver& self, Role& role) {
    fs::path base = options.runtime_dir;
    if (base.empty()) {
        if (auto runtime = platform::env("XDG_RUNTIME_DIR")) {
            base = *runtime;
        } else {
            auto temp = platform::user_temp_dir();
            if (!temp) return fail(temp.error());
            base = *temp;
        }
    }
    auto dir = private_runtime_dir(base, options.identifier);
    if (!dir) return fail(dir.error());
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->socket_path_ = *dir / "instance.sock";
    instance->dir_fd_ = ::open(dir->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (instance->dir_fd_ < 0) return fail(fmt::format("cannot open {}: {}", dir->string(), std::strerror(errno)));
    instance->lock_fd_ = ::openat(instance->dir_fd_, "instance.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (instance->lock_fd_ < 0) return fail(fmt::format("cannot open {}: {}", (*dir / "instance.lock").string(), std::strerror(errno)));

    if (::flock(instance->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        // Held: hand over to the running panel; it may still be opening its socket.
        for (int attempt = 0; attempt < options.connect_attempts; ++attempt) {
            if (try_hand_over(instance->dir_fd_, self)) {
                role = Role::HandedOver;
                return instance;
            }
            std::this_thread::sleep_for(options.retry_wait);
        }
        role = Role::Second;
        ::close(instance->lock_fd_);
        instance->lock_fd_ = -1;
        return instance;
    }

    role = Role::First;
    ::unlinkat(instance->dir_fd_, "instance.sock", 0);  // left by a panel that crashed; we hold the lock
    instance->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (instance->listen_fd_ < 0 || !fill_address(address, instance->dir_fd_) ||
        ::bind(instance->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::fchmodat(instance->dir_fd_, "instance.sock", 0600, 0) != 0 || ::listen(instance->listen_fd_, 8) != 0)
        return fail(fmt::format("cannot listen on {}: {}", instance->socket_path_.string(), std::strerror(errno)));
    return instance;
}

void SingleInstance::serve(std::function<void(HandOver)> on_hand_over) {
    if (listen_fd_ < 0 || thread_) return;
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) return;
    thread_ = std::make_unique<std::thread>([this, on_hand_over = std::move(on_hand_over)] {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ucred peer{};
            socklen_t size = sizeof peer;
            bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
            auto line = same_user ? read_line(client, 2000) : std::nullopt;
            json message = line ? json::parse(*line, nullptr, false) : json();
            if (message.is_object()) {
                HandOver hand_over;
                if (message.contains("cwd") && message["cwd"].is_string()) hand_over.cwd = message["cwd"];
                if (message.contains("args") && message["args"].is_array())
                    for (const auto& a : message["args"])
                        if (a.is_string()) hand_over.args.push_back(a.get<std::string>());
                write_all(client, "ok\n");
                on_hand_over(std::move(hand_over));
            }
            ::close(client);
        }
    });
}

SingleInstance::~SingleInstance() {
    if (thread_) {
        [[maybe_unused]] auto n = ::write(wake_fds_[1], "x", 1);
        thread_->join();
    }
    for (int fd : wake_fds_)
        if (fd >= 0) ::close(fd);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlinkat(dir_fd_, "instance.sock", 0);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

}  // namespace kestrun::host

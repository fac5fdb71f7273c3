#pragma once
// Waits on events of the programs a test starts, in place of guesses at how long they take
// on a busy machine. The bounds here are reached only by a fault.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "support/test_env.h"

namespace kestrun::testing {

// Makes `path` a named pipe. A fake that writes its report there (its process ids, say)
// waits for a reader, and slurp(path) waits until the fake has written and closed it.
inline bool make_fifo(const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Makes `path` a Unix socket file (bound, then closed: the file stays). The address names
// the folder through its open descriptor, as a socket's address holds only 107 bytes.
inline bool make_socket_file(const fs::path& path) {
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
    const bool fits = folder >= 0 && sock >= 0 && name.size() < sizeof address.sun_path;
    if (fits) name.copy(address.sun_path, name.size());
    const bool bound = fits && ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (sock >= 0) ::close(sock);
    if (folder >= 0) ::close(folder);
    return bound;
}

// Lets whoever waits on the fifo at `path` go: an open for reading and writing is both a
// reader and a writer, and closing it ends a reader's input. A writer let go this way may
// find no reader left: it gets EPIPE instead of ending the test program.
inline void release_fifo(const fs::path& path) {
    ::signal(SIGPIPE, SIG_IGN);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}

// Runs `call` on a thread of its own and answers what it returned, or nothing when it had
// not returned within `bound` (a fault: the call waits on something). `release` is then
// called until the call returns (it must end the wait, as release_fifo does), so no thread
// outlives the test.
template <class Call>
std::optional<std::invoke_result_t<Call>> answer_within(std::chrono::milliseconds bound, Call call,
                                                        const std::function<void()>& release) {
    auto answer = std::async(std::launch::async, std::move(call));
    if (answer.wait_for(bound) == std::future_status::ready) return answer.get();
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) release();
    (void)answer.get();
    return std::nullopt;
}

// Waits until `holds` answers true, looking every few milliseconds; false when it still
// does not after `bound`.
inline bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True while the process runs (a zombie nobody reaped yet counts as ended).
inline bool process_running(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits until the process has ended; false when it still runs after `bound`.
inline bool wait_until_ended(int pid, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestrun::testing

/*
 * Finds who listens on a port by joining two views of /proc, and ends process trees by following
 * parent links. For a port, the socket tables give the inodes wanted, and each process of this
 * user is then searched for a descriptor that links to one of them. For a kill, the parent and
 * group of those same processes are read first and signals are sent only afterwards. Processes
 * come and go during a scan, so an entry that can no longer be read is skipped instead of failing
 * the whole call.
 */
#include "platform/port_owners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/task_pool.h"

namespace kestrun::platform {

namespace {

namespace fs = std::filesystem;

// Compared as text with the table's state column, which is hexadecimal.
constexpr std::string_view kListenState = "0A";

// The whole text must be digits: "1F90" gives 8080, while an empty text, trailing characters or an
// overflowing number are refused.
bool parse_hex(std::string_view text, unsigned long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_decimal(std::string_view text, unsigned long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

// The numeric entries of /proc, i.e. the process ids, of the current user only.
std::vector<pid_t> own_processes() {
    // Stays empty when /proc cannot be opened, so callers then simply find no processes.
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    const uid_t me = ::getuid();
    while (dirent* entry = ::readdir(dir)) {
        unsigned long pid = 0;
        if (!parse_decimal(entry->d_name, pid) || pid == 0) continue;
        struct stat st {};
        // The owner of the /proc entry stands for the owner of the process. One that ended since
        // it was listed fails here and is passed over.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || st.st_uid != me) continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return pids;
}

// The socket inodes a process holds open.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const auto fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fd_dir.c_str());
    // An unreadable descriptor folder counts as holding no sockets.
    if (dir == nullptr) return inodes;
    char target[128];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // readlinkat adds no final null, so the text is bounded by the returned length.
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view link(target, static_cast<size_t>(n));
        constexpr std::string_view prefix = "socket:[";
        if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
        unsigned long inode = 0;
        // For "socket:[12345]" the prefix takes 8 of the 14 characters and the bracket 1, leaving
        // the 5 digits.
        if (parse_decimal(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) inodes.insert(inode);
    }
    ::closedir(dir);
    return inodes;
}

// A /proc file's bytes; nullopt when it does not exist. The error is the system's text.
Result<std::optional<std::string>> read_proc_file(const fs::path& path) {
    if (!file_info(path)) return std::optional<std::string>{};
    auto file = File::open_for_reading(path, Links::Follow);
    if (!file) return fail(file.error().message());
    auto bytes = file->read_to_end();
    if (!bytes) return fail(bytes.error().message());
    return std::optional<std::string>(std::move(*bytes));
}

// Parent and process group from /proc/<pid>/stat; the command name may hold blanks and
// parentheses, so the fields are read after its last ')'.
bool read_parent_and_group(pid_t pid, pid_t& parent, pid_t& group) {
    auto bytes = read_proc_file(fmt::format("/proc/{}/stat", pid));
    if (!bytes || !*bytes) return false;
    const auto& text = **bytes;
    // For "42 (a) b) S 1 42" the text after the last parenthesis is " S 1 42": state S, parent 1,
    // group 42.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) return false;
    parent = static_cast<pid_t>(ppid);
    group = static_cast<pid_t>(pgrp);
    return true;
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(const std::string& table_text) {
    std::vector<ListeningSocket> sockets;
    std::istringstream lines(table_text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        // Splitting at blanks puts the local address in field 1, the state in field 3 and the
        // inode in field 9, so a line needs at least ten fields.
        if (fields.size() < 10 || fields[3] != kListenState) continue;
        // The port follows the last colon: "0100007F:1F90" gives 8080. The address is not looked
        // at, so a listener on any local address counts.
        const auto colon = fields[1].rfind(':');
        unsigned long port = 0, inode = 0;
        if (colon == std::string::npos || !parse_hex(std::string_view(fields[1]).substr(colon + 1), port) ||
            port > 0xFFFF || !parse_decimal(fields[9], inode) || inode == 0) {
            continue;
        }
        sockets.push_back({static_cast<uint16_t>(port), inode});
    }
    return sockets;
}

Result<std::vector<ProcessId>> listening_owners(uint16_t port) {
    std::set<unsigned long> wanted;
    std::string first_error;
    bool any_table = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto bytes = read_proc_file(table);
        if (!bytes || !*bytes) {
            // Only the first failure is kept, and it is reported only if the other table fails
            // too. A system without IPv6 still gets its answer from the first table.
            if (first_error.empty()) first_error = bytes ? "No such file or directory" : bytes.error();
            continue;
        }
        any_table = true;
        for (const auto& socket : parse_listening_sockets(**bytes)) {
            if (socket.port == port) wanted.insert(socket.inode);
        }
    }
    if (!any_table) return fail(first_error);
    std::vector<ProcessId> owners;
    if (wanted.empty()) return owners;
    const pid_t self = ::getpid();
    for (pid_t pid : own_processes()) {
        if (pid == self) continue;
        const auto held = socket_inodes(pid);
        // One shared inode is enough, so a process holding several matching sockets is listed
        // once. Processes that inherited the same socket are all listed.
        if (std::any_of(wanted.begin(), wanted.end(), [&](unsigned long i) { return held.contains(i); })) {
            owners.push_back(pid);
        }
    }
    std::sort(owners.begin(), owners.end());
    return owners;
}

Status kill_process_tree(ProcessId id) {
    // To kill(), 0 means the caller's own group and negative numbers mean groups or everyone, so
    // such ids must never get that far. Process 1 and this process are refused as well.
    if (id <= 1 || id == ::getpid()) return fail(os_error_text(EPERM));
    if (id > std::numeric_limits<pid_t>::max()) return fail(os_error_text(ESRCH));
    const auto pid = static_cast<pid_t>(id);
    // Descendants first collected from the parent links of the user's processes.
    std::multimap<pid_t, pid_t> children;
    // Groups are noted before any signal is sent, because a killed process's entry may be gone
    // afterwards.
    std::map<pid_t, pid_t> groups;
    for (pid_t p : own_processes()) {
        pid_t parent = 0, group = 0;
        if (read_parent_and_group(p, parent, group)) {
            children.emplace(parent, p);
            groups[p] = group;
        }
    }
    std::vector<pid_t> tree{pid};
    // The list grows while it is walked, breadth first, so it is indexed: iterators would not
    // survive push_back. If 10 started 11 and 12, and 11 started 13, it becomes 10, 11, 12, 13.
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) {
            if (it->second != ::getpid()) tree.push_back(it->second);
        }
    }
    Status outcome;
    // The error text is taken at once, before the later kills can change errno. A failure here
    // does not stop the descendants from being killed.
    if (::kill(pid, SIGKILL) != 0) outcome = fail(os_error_text(errno));
    for (size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
    const pid_t own_group = ::getpgrp();
    // The group signal also reaches members whose parent link no longer leads to this process,
    // such as those whose parent ended earlier.
    if (auto it = groups.find(pid); it != groups.end() && it->second == pid && pid != own_group) {
        ::kill(-pid, SIGKILL);
    }
    return outcome;
}

bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit) {
    BlockingSection blocking;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    // The socket is non-blocking, so the attempt usually stays in progress and is waited for
    // below; an immediate error other than that counts as no answer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        answered = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left is computed again each round, so interrupted waits do not stretch the
            // limit. With a limit of zero, an attempt still in progress counts as unanswered.
            if (left.count() <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0) {
                int error = 0;
                socklen_t size = sizeof error;
                // A refused connection also makes the socket ready, so the socket's own error
                // decides whether it was accepted.
                answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace kestrun::platform

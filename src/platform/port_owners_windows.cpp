#include "platform/port_owners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <limits>
#include <map>

#include "platform/process.h"
#include "platform/task_pool.h"
#include "platform/windows/system.h"
#include "platform/windows/process_support.h"
#include "platform/windows/winsock.h"

// Listeners from the system's TCP tables (GetExtendedTcpTable, owner ids), trees ended by
// their job object when the process is a child of ours, else by a walk of the parent links
// of a Toolhelp snapshot.
namespace kestrun::platform {

using windows::UniqueHandle;

namespace {

// The owner ids of the listeners on `port` in the table of one address family.
template <class Table>
std::expected<std::vector<DWORD>, DWORD> listeners_of(ULONG family, uint16_t port) {
    std::vector<DWORD> owners;
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD code = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && code == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        code = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (code != NO_ERROR) return std::unexpected(code);
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port) owners.push_back(row.dwOwningPid);
    }
    return owners;
}

// The ids of a tree: `root` first, then its descendants (ours only), found through the
// parent links of one snapshot. A parent link counts only when the child started after
// the parent (ids are reused; a link to an older process with the parent's id is stale).
std::vector<DWORD> tree_of(DWORD root) {
    std::vector<DWORD> tree{root};
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return tree;
    std::multimap<DWORD, DWORD> children;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != entry.th32ParentProcessID)
            children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    auto started = [](DWORD pid) -> std::optional<ULONGLONG> {
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!process || !windows::runs_as_current_user(process.get()) ||
            !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
            return std::nullopt;
        }
        return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    };
    std::map<DWORD, ULONGLONG> start_of;
    if (auto at = started(root)) start_of[root] = *at;
    const DWORD self = ::GetCurrentProcessId();
    for (size_t i = 0; i < tree.size(); ++i) {
        const auto parent_start = start_of.find(tree[i]);
        if (parent_start == start_of.end()) continue;
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) {
            const DWORD child = it->second;
            if (child == self || start_of.contains(child)) continue;
            auto at = started(child);
            if (!at || *at < parent_start->second) continue;
            start_of[child] = *at;
            tree.push_back(child);
        }
    }
    return tree;
}

bool refused(ProcessId pid) { return pid <= 4 || pid == current_process_id(); }  // 0 idle, 4 System

}  // namespace

Result<std::vector<ProcessId>> listening_owners(uint16_t port) {
    auto v4 = listeners_of<MIB_TCPTABLE_OWNER_PID>(AF_INET, port);
    auto v6 = listeners_of<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port);
    if (!v4 && !v6) return fail(windows::error_text(v4.error()));
    std::vector<ProcessId> owners;
    for (const auto* found : {&v4, &v6}) {
        if (!*found) continue;
        for (DWORD pid : **found) {
            // 0 is no owner (what Wine reports for every listener).
            if (refused(pid)) continue;
            UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            if (process && windows::runs_as_current_user(process.get())) owners.push_back(pid);
        }
    }
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}

Status kill_process_tree(ProcessId id) {
    if (refused(id)) return fail(windows::error_text(ERROR_ACCESS_DENIED));
    if (id > std::numeric_limits<DWORD>::max()) return fail(windows::error_text(ERROR_INVALID_PARAMETER));
    const auto pid = static_cast<DWORD>(id);
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return fail(windows::last_error_text());
    if (auto job = windows::job_started_with(process.get())) {
        // A child of ours: its job holds the whole tree, whatever the parent links say.
        if (::TerminateJobObject(job.get(), 1)) return {};
    }
    // The tree is collected before anything is ended, so children are still found
    // through their parent.
    const auto tree = tree_of(pid);
    Status outcome;
    if (!::TerminateProcess(process.get(), 1)) outcome = fail(windows::last_error_text());
    for (size_t i = 1; i < tree.size(); ++i) {
        UniqueHandle descendant(::OpenProcess(PROCESS_TERMINATE, FALSE, tree[i]));
        if (descendant) ::TerminateProcess(descendant.get(), 1);
    }
    return outcome;
}

bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit) {
    BlockingSection blocking;
    if (!windows::winsock_ready()) return false;
    windows::OwnedSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket) return false;
    u_long non_blocking = 1;
    ::ioctlsocket(socket.get(), FIONBIO, &non_blocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.get(), &writable);
    FD_SET(socket.get(), &failed);
    timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000 * 1000)};
    if (::select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
    return FD_ISSET(socket.get(), &writable) != 0;
}

}  // namespace kestrun::platform

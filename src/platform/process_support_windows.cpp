/*
 * Turns a command into what CreateProcessW needs and tracks the job objects of started children. A
 * start runs through find_program, then command_line or batch_command_line, then
 * environment_block; once the process exists, make_job and remember_job take over. The list of
 * remembered jobs is shared between threads under one mutex, and job_started_with looks a process
 * up in it. Errno values are also worded here as Windows errors.
 */
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/windows/process_support.h"

namespace kestrun::platform {

using windows::UniqueHandle;
using windows::to_utf8;
using windows::lower_invariant;
using windows::to_wide;
using windows::upper_invariant;

namespace {

// The Windows error an errno value of the files and sockets stands for.
DWORD windows_error_of(int error_number) {
    switch (error_number) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOTDIR: return ERROR_DIRECTORY;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOTSUP: return ERROR_NOT_SUPPORTED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ETIMEDOUT: return WSAETIMEDOUT;
        // Zero means no counterpart, and os_error_text then falls back to the C runtime's wording.
        default: return 0;
    }
}

}  // namespace

// Worded as Windows words the matching error, with its number: ENOENT reads "The system
// cannot find the file specified. (os error 2)".
std::string os_error_text(int error_number) {
    if (const DWORD code = windows_error_of(error_number)) return windows::error_text(code);
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

namespace {

// A missing path and a folder both count as no file, so the search goes on past a folder that has
// the program's name.
bool names_a_file(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extensions a bare name may stand for, from PATHEXT.
std::vector<std::wstring> executable_extensions() {
    std::vector<std::wstring> extensions;
    const auto listed = to_wide(env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"));
    size_t start = 0;
    while (start <= listed.size()) {
        size_t end = listed.find(L';', start);
        if (end == std::wstring::npos) end = listed.size();
        // Lower case lets find_program compare without regard to case. Empty pieces are dropped,
        // so ".COM;;.EXE" gives ".com" and ".exe", and the listed order is kept because it decides
        // which file wins.
        if (end > start) extensions.push_back(lower_invariant(listed.substr(start, end - start)));
        start = end + 1;
    }
    return extensions;
}

void append_quoted(std::wstring& line, const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    for (auto it = word.begin();; ++it) {
        size_t backslashes = 0;
        while (it != word.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == word.end()) {
            line.append(backslashes * 2, L'\\');  // before the closing quote
            break;
        }
        if (*it == L'"') {
            // The doubled run gives back the backslashes and the odd one escapes the quote, so one
            // backslash before a quote is written as three.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

}  // namespace

char search_path_separator() { return ';'; }

std::optional<fs::path> find_program(const std::string& program, const std::string& search_path) {
    // A name with a separator or colon is taken as a path and returned without looking at the
    // disk; a missing file shows up only when the start fails.
    if (program.find_first_of("/\\:") != std::string::npos) return fs::path(to_wide(program));
    const auto name = to_wide(program);
    const auto extensions = executable_extensions();
    const auto dot = name.rfind(L'.');
    // Only a suffix listed in PATHEXT counts. With the default list "tool.exe" is looked up as it
    // stands, while "tool.v2" is tried as "tool.v2.com", "tool.v2.exe" and so on.
    const bool has_extension =
        dot != std::wstring::npos && std::ranges::find(extensions, lower_invariant(name.substr(dot))) != extensions.end();
    const auto path = to_wide(search_path);
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        auto dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        // An empty entry would mean the current folder; it is never searched.
        if (!dir.empty()) {
            if (has_extension && names_a_file(fs::path(dir) / name)) return fs::path(dir) / name;
            // Folder order outranks extension order: a .cmd in an earlier folder wins over an .exe
            // in a later one.
            for (const auto& extension : extensions) {
                fs::path candidate = fs::path(dir) / (name + extension);
                if (!has_extension && names_a_file(candidate)) return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The group's id is used as the id of the tree's root process.
void kill_process_group(ProcessId group) { (void)kill_process_tree(group); }

namespace windows {

// The result is the caller's own string because CreateProcessW may write into the buffer it is
// given.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line;
    append_quoted(line, to_wide(program));
    for (const auto& arg : args) {
        line += L' ';
        append_quoted(line, to_wide(arg));
    }
    return line;
}

bool is_batch_file(const fs::path& program) {
    const auto extension = upper_invariant(program.extension().wstring());
    return extension == L".CMD" || extension == L".BAT";
}

std::expected<std::wstring, DWORD> batch_command_line(const fs::path& script, const std::vector<std::string>& args) {
    // /d: no AutoRun commands; /v:off: "!" is plain text; /s /c: the outer quotes go.
    std::wstring inner = L"\"" + script.wstring() + L"\"";
    for (const auto& arg : args) {
        // Even inside quotes cmd expands %NAME%, a quote would end the quoting and a line break
        // the command, so such an argument is refused, not altered.
        if (arg.find_first_of("\"%\r\n") != std::string::npos) return std::unexpected(DWORD{ERROR_BAD_ARGUMENTS});
        inner += L" \"" + to_wide(arg);
        // A final backslash would escape the closing quote for the batch file's own parser.
        if (!arg.empty() && arg.back() == '\\') inner += L'\\';
        inner += L'"';
    }
    return L"cmd.exe /e:on /v:off /d /s /c \"" + inner + L"\"";
}

std::wstring environment_block(const Command& command) {
    // Keyed by the upper-case name; the first spelling seen is kept.
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> merged;
    if (wchar_t* ours = ::GetEnvironmentStringsW()) {
        // Entries lie back to back, each ended by a null; an empty one ends the list.
        for (const wchar_t* entry = ours; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring text(entry);
            // Names of the hidden per-drive entries ("=C:") begin with "=".
            const auto eq = text.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            auto name = text.substr(0, eq);
            merged.try_emplace(upper_invariant(name), name, text.substr(eq + 1));
        }
        ::FreeEnvironmentStringsW(ours);
    }
    for (const auto& [name, value] : command.env) {
        auto wide_name = to_wide(name);
        // The command's value replaces an inherited one whatever the case: our Path=C:\a with
        // PATH=C:\b from the command gives Path=C:\b.
        auto& slot = merged[upper_invariant(wide_name)];
        if (slot.first.empty()) slot.first = std::move(wide_name);
        slot.second = to_wide(value);
    }
    // The map's order (upper-case names, by code unit) is the order Windows sorts by.
    std::wstring block;
    for (const auto& [key, entry] : merged) {
        block += entry.first + L'=' + entry.second;
        block += L'\0';
    }
    // A block without entries still needs two nulls, this one and the final one below.
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

namespace {

std::mutex jobs_mutex;
// Sharing ownership here keeps a job open after its Child object is gone, so dropping a Child does
// not trigger kill-on-close while processes still run in the job.
struct KeptJob {
    DWORD child = 0;
    std::shared_ptr<void> job;
};
std::vector<KeptJob> jobs;  // guarded by jobs_mutex

// Descendants count as active too, so a job outlasts the child it was made for. A failed query
// reads as not empty, which keeps the job.
bool job_is_empty(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                       nullptr) &&
           accounting.ActiveProcesses == 0;
}

}  // namespace

std::shared_ptr<void> make_job(bool kill_on_close, std::optional<uint64_t> process_memory_limit) {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    // Owned from here on, so the early return below closes the handle as well.
    std::shared_ptr<void> owned(job, [](void* h) { ::CloseHandle(h); });
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A child that asks to leave the job (CREATE_BREAKAWAY_FROM_JOB) may.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_BREAKAWAY_OK | (kill_on_close ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0);
    if (process_memory_limit) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        // The limit applies to each process in the job, not to their sum.
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(*process_memory_limit);
    }
    const bool set = ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!set && process_memory_limit) return nullptr;  // a job without its limit would not hold the child
    return owned;
}

void remember_job(DWORD child, const std::shared_ptr<void>& job) {
    std::lock_guard lock(jobs_mutex);
    // Entries leave the list only here, so an ended job's handle may stay open until another child
    // is remembered.
    std::erase_if(jobs, [](const KeptJob& kept) { return job_is_empty(kept.job.get()); });
    jobs.push_back({child, job});
}

// The caller gets a share of the job, which stays open even if remember_job drops the entry
// meanwhile. Null means that no remembered job was started with this process.
std::shared_ptr<void> job_started_with(HANDLE process) {
    const DWORD pid = ::GetProcessId(process);
    std::lock_guard lock(jobs_mutex);
    for (const auto& kept : jobs) {
        BOOL inside = FALSE;
        // The id alone could since name another process; being inside the job cannot.
        if (kept.child == pid && ::IsProcessInJob(process, kept.job.get(), &inside) && inside) return kept.job;
    }
    return nullptr;
}

bool runs_as_current_user(HANDLE process) {
    auto user_of = [](HANDLE owner) -> std::optional<std::string> {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(owner, TOKEN_QUERY, &raw)) return std::nullopt;
        UniqueHandle token(raw);
        // The first query is meant to fail: it only reports the size needed, since a SID varies in
        // length.
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        std::string buffer(size, '\0');
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
            return std::nullopt;
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        const DWORD length = ::GetLengthSid(user->User.Sid);
        // The SID lies inside the buffer, so its bytes are copied out before the buffer goes;
        // equal bytes mean the same user.
        return std::string(static_cast<const char*>(user->User.Sid), length);
    };
    // Looked up once per process. A failure is kept too, and every later call then answers false.
    static const auto ours = user_of(::GetCurrentProcess());
    const auto theirs = user_of(process);
    return ours && theirs && *ours == *theirs;
}

}  // namespace windows

}  // namespace kestrun::platform

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string_view>

#include "platform/files.h"
#include "platform/linux/fd_io.h"
#include "platform/process_id.h"

namespace kestrun::platform {

namespace {

constexpr int kNameAttempts = 100;
// Long names are cut so that the temporary name stays within the system's limit.
constexpr size_t kKeptNameBytes = 100;

// The part of the temporary name before the writer's id: ".<name>.tmp-".
std::string temporary_prefix(const std::string& name) { return "." + name.substr(0, kKeptNameBytes) + ".tmp-"; }

// ".<name>.tmp-<pid>-XXXXXX" with six random letters and digits.
std::string temporary_name(const std::string& name) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string suffix(6, '\0');
    for (auto& c : suffix) c = kAlphabet[pick(random)];
    return temporary_prefix(name) + std::to_string(::getpid()) + "-" + suffix;
}

// The writer's id in a temporary name made by temporary_name; nothing for another name.
std::optional<ProcessId> writer_of(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix)) return std::nullopt;
    entry.remove_prefix(prefix.size());
    const auto dash = entry.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || entry.size() - dash - 1 != 6) return std::nullopt;
    ProcessId pid = 0;
    for (const char c : entry.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace

struct FileReplacement::State {
    int folder = AT_FDCWD;  // owned unless AT_FDCWD
    fs::path folder_path;   // the folder to flush when `folder` is AT_FDCWD
    std::string temp;       // relative to `folder`
    std::string target;     // relative to `folder`
    File file = FileHandleAccess::adopt(-1);
    fs::perms perms = kPrivateFile;
    bool settled = false;  // renamed into place, or removed

    ~State() {
        (void)file.close();
        if (!settled && !temp.empty()) ::unlinkat(folder, temp.c_str(), 0);
        if (folder != AT_FDCWD) ::close(folder);
    }

    IoStatus create() {
        const auto name = fs::path(target).filename().string();
        const auto prefix = fs::path(target).parent_path();
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            const auto candidate = (prefix / temporary_name(name)).string();
            const int fd =
                ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(perms & fs::perms::mask));
            if (fd >= 0) {
                temp = candidate;
                file = FileHandleAccess::adopt(fd);
                return {};
            }
            if (errno != EEXIST) return std::unexpected(last_error());
        }
        return std::unexpected(errno_code(EEXIST));
    }

    // Flushes the folder so the rename itself survives a crash; best effort.
    void sync_folder() const {
        const int fd = folder != AT_FDCWD ? ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                          : ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        (void)::fsync(fd);
        ::close(fd);
    }
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&& other) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept = default;
FileReplacement::~FileReplacement() = default;

IoResult<FileReplacement> FileReplacement::begin(const fs::path& path, fs::perms perms) {
    auto state = std::make_unique<State>();
    state->folder_path = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    state->target = path.string();
    state->perms = perms;
    TRY(state->create());
    return FileReplacement(std::move(state));
}

IoResult<FileReplacement> FileReplacement::begin(const Directory& folder, const std::string& name, fs::perms perms) {
    auto state = std::make_unique<State>();
    state->folder = ::fcntl(FileHandleAccess::fd(folder), F_DUPFD_CLOEXEC, 0);
    if (state->folder < 0) {
        state->folder = AT_FDCWD;
        return std::unexpected(last_error());
    }
    state->target = name;
    state->perms = perms;
    TRY(state->create());
    return FileReplacement(std::move(state));
}

IoStatus FileReplacement::write(std::string_view bytes) { return state_->file.write_all(bytes); }

IoStatus FileReplacement::commit() {
    auto& s = *state_;
    auto settle = [&](IoStatus outcome) {
        if (!outcome) {
            (void)s.file.close();
            ::unlinkat(s.folder, s.temp.c_str(), 0);
        }
        s.settled = true;
        return outcome;
    };
    // The mode is set again: creation is subject to the umask.
    if (auto set = s.file.set_permissions(s.perms); !set) return settle(set);
    if (auto synced = s.file.sync(); !synced) return settle(synced);
    if (auto closed = s.file.close(); !closed) return settle(closed);
    if (::renameat(s.folder, s.temp.c_str(), s.folder, s.target.c_str()) != 0) {
        return settle(std::unexpected(last_error()));
    }
    s.sync_folder();
    return settle({});
}

int remove_stale_replacements(const fs::path& path) {
    const auto folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const auto prefix = temporary_prefix(path.filename().string());
    const ProcessId self = ::getpid();
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto entry = it->path().filename().string();
        const auto writer = writer_of(entry, prefix);
        if (!writer || *writer == self || process_exists(*writer)) continue;
        // Only a file: the name is ours, but a folder or a link there is not our leftover.
        if (auto info = link_info(it->path()); !info || info->kind != FileKind::Regular) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

IoStatus write_file_atomically(const fs::path& path, std::string_view bytes, fs::perms perms) {
    auto replacement = TRY(FileReplacement::begin(path, perms));
    TRY(replacement.write(bytes));
    return replacement.commit();
}

}  // namespace kestrun::platform

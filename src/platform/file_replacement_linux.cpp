/*
 * Replaces a file in one step: bytes go to a temporary file beside the target, which `commit`
 * renames over it. Until that rename the target keeps its old content. Both forms of `begin` fill
 * a State, which owns the descriptors and the temporary name and cleans up if `commit` is never
 * reached.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/linux/fd_io.h"
#include "platform/replacement_names.h"

namespace kestrun::platform {

using namespace replacement_names;

namespace {

constexpr int kNameAttempts = 100;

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
        // An empty `temp` means no file was created. The unlink comes before the folder is closed
        // because the name is relative to it.
        if (!settled && !temp.empty()) ::unlinkat(folder, temp.c_str(), 0);
        if (folder != AT_FDCWD) ::close(folder);
    }

    IoStatus create() {
        // The temporary name is built from the last part only and put back in the same folder, so
        // the rename stays within one directory: for "a/b.txt", `name` is "b.txt" and `prefix` is
        // "a".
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
            // Only a name already taken is worth another try; after 100 of those the caller gets
            // EEXIST.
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
// A move leaves `state_` null, so `write` and `commit` may be called only on the object that
// received it.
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
    // A duplicate of its own, so the replacement doesn't depend on how long the caller keeps
    // `folder` open.
    state->folder = ::fcntl(FileHandleAccess::fd(folder), F_DUPFD_CLOEXEC, 0);
    if (state->folder < 0) {
        // Puts back the "not owned" value, so the destructor doesn't try to close -1.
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
    // Ends the replacement either way. A failure removes the temporary file at once, and `settled`
    // stops the destructor from unlinking that name again.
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
    // Flushed before the rename, so that after a crash the target doesn't name a file whose data
    // never reached the disk.
    if (auto synced = s.file.sync(); !synced) return settle(synced);
    // Closing can still report a write error, and here the target is as yet untouched.
    if (auto closed = s.file.close(); !closed) return settle(closed);
    if (::renameat(s.folder, s.temp.c_str(), s.folder, s.target.c_str()) != 0) {
        return settle(std::unexpected(last_error()));
    }
    s.sync_folder();
    return settle({});
}

}  // namespace kestrun::platform

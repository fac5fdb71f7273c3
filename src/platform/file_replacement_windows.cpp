// Replacing a file in one step on Windows: the temporary file is created relative to the
// folder handle and renamed over the target through its own handle (the rename names
// the target relative to the same folder), with POSIX semantics where the file system
// has them, so readers holding the old file never stop the replacement.
#include <winternl.h>

#include <cstring>
#include <vector>

#include "platform/replacement_names.h"
#include "platform/windows/file_handles.h"

namespace kestrun::platform {

using windows::UniqueHandle;

namespace {

constexpr int kNameAttempts = 100;
// About two seconds of retries for a target held open by another writer.
constexpr int kRenameAttempts = 200;

// The kernel's rename classes: with flags (Windows 10 1607 and later) and the classic one.
// They are called directly: the Win32 wrapper would read a relative name as a path.
constexpr auto kRenameWithFlags = static_cast<FILE_INFORMATION_CLASS>(65);  // FileRenameInformationEx
constexpr auto kRename = static_cast<FILE_INFORMATION_CLASS>(10);           // FileRenameInformation

bool rename_class_unsupported(NTSTATUS status) {
    const DWORD error = ::RtlNtStatusToDosError(status);
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the file of `handle` to `name` in the folder `folder`, replacing what is there.
IoStatus rename_over(HANDLE handle, HANDLE folder, const std::wstring& name) {
    const size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());  // the layout of both classes
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.data(), name_bytes);
    const auto size = static_cast<ULONG>(buffer.size());
    IO_STATUS_BLOCK io{};
    // POSIX semantics: the old file's name goes at once, even while a reader holds it.
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    NTSTATUS status = ::NtSetInformationFile(handle, &io, info, size, kRenameWithFlags);
    if (status < 0 && rename_class_unsupported(status)) {
        info->Flags = 0;
        info->ReplaceIfExists = TRUE;
        status = ::NtSetInformationFile(handle, &io, info, size, kRename);
    }
    if (status < 0) return std::unexpected(windows::error_code_from(::RtlNtStatusToDosError(status)));
    return {};
}

// Marks the open file for deletion when its last handle closes.
void delete_on_close(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

struct FileReplacement::State {
    UniqueHandle folder;
    std::wstring target;  // relative to `folder`
    File file = FileHandleAccess::adopt(INVALID_HANDLE_VALUE);
    fs::perms perms = kPrivateFile;
    bool settled = false;  // renamed into place, or given up

    ~State() {
        if (!settled) give_up();
    }

    void give_up() {
        if (FileHandleAccess::handle(file) != INVALID_HANDLE_VALUE) delete_on_close(FileHandleAccess::handle(file));
        (void)file.close();
        settled = true;
    }

    IoStatus create() {
        const std::string name = windows::to_utf8(target);
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            const auto candidate = windows::to_wide(replacement_names::temporary_name(name));
            auto handle = windows::open_relative(folder.get(), candidate, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                                                 FILE_CREATE, FILE_NON_DIRECTORY_FILE);
            if (handle) {
                file = FileHandleAccess::adopt(handle->release());
                return {};
            }
            if (handle.error() != std::errc::file_exists) return std::unexpected(handle.error());
        }
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    }

    IoStatus commit() {
        const HANDLE handle = FileHandleAccess::handle(file);
        TRY(file.set_permissions(perms));
        TRY(file.sync());
        auto renamed = rename_over(handle, folder.get(), target);
        if (!renamed && renamed.error() == std::errc::permission_denied && clear_read_only_target())
            renamed = rename_over(handle, folder.get(), target);
        // Without POSIX semantics a target that another writer still holds open refuses the
        // rename for a moment; writers close right after their own rename.
        for (int attempt = 1; !renamed && renamed.error() == std::errc::permission_denied && attempt < kRenameAttempts;
             ++attempt) {
            ::Sleep(attempt < 10 ? 1 : 10);
            renamed = rename_over(handle, folder.get(), target);
        }
        return renamed;
    }

    // A read-only target may be replaced, as a file of a private folder may be elsewhere.
    bool clear_read_only_target() {
        auto existing = windows::open_relative(folder.get(), target, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                               FILE_OPEN, FILE_NON_DIRECTORY_FILE);
        if (!existing) return false;
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(existing->get(), FileBasicInfo, &basic, sizeof basic) ||
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
            return false;
        basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        return ::SetFileInformationByHandle(existing->get(), FileBasicInfo, &basic, sizeof basic);
    }
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&& other) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept = default;
FileReplacement::~FileReplacement() = default;

IoResult<FileReplacement> FileReplacement::begin(const fs::path& path, fs::perms perms) {
    const auto folder = TRY(Directory::open(path.parent_path().empty() ? fs::path(L".") : path.parent_path()));
    return begin(folder, windows::to_utf8(path.filename().native()), perms);
}

IoResult<FileReplacement> FileReplacement::begin(const Directory& folder, const std::string& name, fs::perms perms) {
    // The temporary name holds the target's, but may be a name where the target is none.
    if (!windows::holdable_name(windows::to_wide(name)))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto state = std::make_unique<State>();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), FileHandleAccess::handle(folder), ::GetCurrentProcess(), &copy, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        return std::unexpected(windows::last_error_code());
    state->folder.reset(copy);
    state->target = windows::to_wide(name);
    state->perms = perms;
    TRY(state->create());
    return FileReplacement(std::move(state));
}

IoStatus FileReplacement::write(std::string_view bytes) { return state_->file.write_all(bytes); }

IoStatus FileReplacement::commit() {
    auto& s = *state_;
    auto outcome = s.commit();
    if (!outcome) {
        s.give_up();
        return outcome;
    }
    s.settled = true;
    (void)s.file.close();
    return {};
}

}  // namespace kestrun::platform

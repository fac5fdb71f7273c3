// Walking down folders on Windows: every step opens relative to the folder handle held
// (NtCreateFile with a root folder), and never follows a reparse point at the name.
#include <winternl.h>

#include "platform/windows/file_handles.h"

namespace kestrun::platform {

using windows::UniqueHandle;

namespace {

// FILE_TRAVERSE serves the handle's use as the root of further relative opens,
// FILE_READ_ATTRIBUTES the query of its kind.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// -1 marks a Directory whose handle was moved away, so destroying or assigning to it closes
// nothing.
void close_folder(std::intptr_t handle) {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// Truncate maps to FILE_OPEN_IF like the others, not to an overwriting disposition: the old
// contents must survive until create_file() has checked what it opened.
ULONG disposition_of(Creation how) {
    switch (how) {
        case Creation::Exclusive: return FILE_CREATE;
        case Creation::Truncate:
        case Creation::Append:
        case Creation::KeepContents:
        case Creation::InPlace: return FILE_OPEN_IF;
    }
    return FILE_CREATE;
}

ACCESS_MASK access_of(Creation how) {
    switch (how) {
        // Without FILE_WRITE_DATA the system puts every write at the current end of the file, even
        // when other handles have extended it meanwhile.
        case Creation::Append: return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
        case Creation::KeepContents: return GENERIC_READ | GENERIC_WRITE;
        default: return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    }
}

}  // namespace

// Opens the starting folder by its full path. Reparse points along this path are followed, unlike
// at the names opened relative to a Directory.
IoResult<Directory> Directory::open(const fs::path& path) {
    UniqueHandle handle(::CreateFileW(path.c_str(), kFolderAccess, windows::kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return std::unexpected(windows::last_error_code());
    const auto info = TRY(windows::info_of(handle.get()));
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all, but it lets plain files
    // through too, hence this test.
    if (info.kind != FileKind::Directory) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return FileHandleAccess::adopt_folder(handle.release());
}

Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    // On self-assignment the handle would be closed first and then kept as if it were still open.
    if (this != &other) {
        close_folder(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Directory::~Directory() { close_folder(handle_); }

IoResult<Directory> Directory::open_folder(const std::string& name) const {
    auto handle = TRY(windows::open_relative(FileHandleAccess::handle(*this), windows::to_wide(name), kFolderAccess,
                                             FILE_OPEN, FILE_DIRECTORY_FILE));
    // The test is made on the handle already open, so renaming or replacing the entry afterwards
    // cannot change what was tested.
    handle = TRY(windows::refuse_reparse_point(std::move(handle)));
    return FileHandleAccess::adopt_folder(handle.release());
}

IoStatus Directory::make_folder(const std::string& name, fs::perms perms) const {
    (void)perms;  // a new folder inherits its protection from this one
    // FILE_CREATE fails when the name is taken, even by a folder. The new folder's handle is not
    // kept; stepping into it takes open_folder().
    TRY(windows::open_relative(FileHandleAccess::handle(*this), windows::to_wide(name), kFolderAccess, FILE_CREATE,
                               FILE_DIRECTORY_FILE));
    return {};
}

// Opens with no folder or file option, so either kind is accepted, and asks for attributes only.
// An empty answer means any failure to open or query, not just a missing name.
std::optional<FileKind> Directory::kind_of(const std::string& name) const {
    auto handle = windows::open_relative(FileHandleAccess::handle(*this), windows::to_wide(name),
                                         FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!handle) return std::nullopt;
    auto info = windows::info_of(handle->get());
    if (!info) return std::nullopt;
    return info->kind;
}

IoResult<File> Directory::open_file(const std::string& name) const {
    auto handle = TRY(windows::open_relative(FileHandleAccess::handle(*this), windows::to_wide(name),
                                             GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE));
    handle = TRY(windows::refuse_reparse_point(std::move(handle)));
    return windows::regular_file_from(std::move(handle));
}

IoResult<File> Directory::create_file(const std::string& name, Creation how, fs::perms perms) const {
    auto handle = TRY(windows::open_relative(FileHandleAccess::handle(*this), windows::to_wide(name), access_of(how),
                                             disposition_of(how), FILE_NON_DIRECTORY_FILE,
                                             windows::attributes_for(perms)));
    handle = TRY(windows::refuse_reparse_point(std::move(handle)));
    // FILE_CREATE succeeds only by making a new file, so there is no earlier object whose kind
    // needs checking.
    if (how == Creation::Exclusive) return FileHandleAccess::adopt(handle.release());
    File file = TRY(windows::regular_file_from(std::move(handle)));
    // Emptying comes last, once the handle has passed the checks above; a refused entry keeps its
    // contents.
    if (how == Creation::Truncate) TRY(file.truncate());
    return file;
}

}  // namespace kestrun::platform

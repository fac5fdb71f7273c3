#pragma once
// Shared by the Windows file parts of the platform layer: the handles behind `File` and
// `Directory`, opens relative to an open folder, and what a handle names.
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/windows/system.h"

namespace kestrun::platform {

// The handles behind the opaque `handle_` members (INVALID_HANDLE_VALUE is -1).
struct FileHandleAccess {
    static HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle_); }
    static File adopt(HANDLE handle) { return File(reinterpret_cast<std::intptr_t>(handle)); }
    static HANDLE handle(const Directory& folder) { return reinterpret_cast<HANDLE>(folder.handle_); }
    static Directory adopt_folder(HANDLE handle) { return Directory(reinterpret_cast<std::intptr_t>(handle)); }
};

namespace windows {

// Every handle we open lets others read, write, rename and delete, as descriptors do.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What an open handle names; `kind` reports a reparse point (link, junction) as a link.
IoResult<FileInfo> info_of(HANDLE handle);

// The attributes standing for a mode: only the owner's write bit has a Windows meaning
// (clear: the read-only attribute). The rest of a file's protection is the access list it
// inherits from its folder (the user's profile is the user's own).
DWORD attributes_for(fs::perms perms);

// Whether `name` is one name Windows can hold in a folder.
bool holdable_name(std::wstring_view name);

// Opens `name` in the folder `root` (a relative open: the folder's path is never looked
// at again) with NtCreateFile's access, disposition and options. Never follows a reparse
// point at `name` itself: the handle then names the link. `name` is one name of the
// folder: one holding "\", "/", ":" or another character Windows reserves, or ending in
// a dot or a blank, fails with std::errc::invalid_argument before the system is asked.
IoResult<UniqueHandle> open_relative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                                     ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL);

// The error for a reparse point where a file or folder was wanted, as a refused link
// reads elsewhere: "Too many levels of symbolic links".
inline std::error_code link_refused() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

// Refuses a handle that names a reparse point (closing it), else hands it on.
IoResult<UniqueHandle> refuse_reparse_point(UniqueHandle handle);

// Takes over a handle as a `File` when it names a regular file on a disk: a folder is
// refused with std::errc::is_a_directory, a pipe, console or other device (nothing ever
// read from or written to it could be trusted to end) with FileErrc::NotRegularFile.
IoResult<File> regular_file_from(UniqueHandle handle);

}  // namespace windows
}  // namespace kestrun::platform

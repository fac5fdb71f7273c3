/*
 * Carries out the file operations on Win32 handles, and opens relative to a folder handle with the
 * kernel's NtCreateFile. Where links are refused, the reparse point itself is opened and then
 * recognised through its handle, so the path cannot change between check and use. A UniqueHandle
 * owns the handle through the checks until it is released into a File, which closes it from then
 * on. Errors are taken from the system right after the failing call. Reads at an offset share the
 * handle's single position with the sequential ones and have to restore it.
 */
#include <winternl.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include "platform/windows/file_handles.h"

namespace kestrun::platform {

using windows::UniqueHandle;

namespace windows {

namespace {

std::chrono::system_clock::time_point time_of(const FILETIME& time) {
    // 100-nanosecond steps since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    // The ratio makes one unit 100 ns, so the library does the conversion: 116444736000000000
    // ticks are exactly the start of 1970.
    const auto since_1601 = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(static_cast<int64_t>(ticks));
    // The count is signed, so times before 1970 come out negative instead of wrapping.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1601 - std::chrono::seconds(11644473600)));
}

// Read for everyone, write unless read-only; folders may be entered (the mode
// std::filesystem reports on Windows).
fs::perms perms_of(DWORD attributes) {
    using enum fs::perms;
    // Built from attributes alone, not from access control lists: a plain file gives 0666, a
    // read-only one 0444, a writable folder 0777.
    fs::perms perms = owner_read | group_read | others_read;
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) perms |= owner_write | group_write | others_write;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) perms |= owner_exec | group_exec | others_exec;
    return perms;
}

}  // namespace

// For a handle without file information the default FileInfo is returned, whose kind is Other;
// regular_file_from then refuses it as not a regular file.
IoResult<FileInfo> info_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(handle, &data)) {
        // A pipe, console or device has no such information.
        if (::GetFileType(handle) != FILE_TYPE_UNKNOWN) return FileInfo{};
        return std::unexpected(last_error_code());
    }
    FileInfo info;
    // Tested before the folder attribute, because a link to a folder carries both and would
    // otherwise pass as a folder.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        info.kind = FileKind::Link;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.kind = FileKind::Directory;
    } else {
        info.kind = ::GetFileType(handle) == FILE_TYPE_DISK ? FileKind::Regular : FileKind::Other;
    }
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The file index below
    // is joined the same way.
    info.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    info.permissions = perms_of(data.dwFileAttributes);
    info.modified = time_of(data.ftLastWriteTime);
    // The index tells files apart within one volume only, so the volume's serial number goes with
    // it.
    info.identity = {data.dwVolumeSerialNumber, (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
    info.links = data.nNumberOfLinks;
    return info;
}

// Only the owner's write bit has a counterpart here: 0600 and 0755 both give a normal file, 0444 a
// read-only one.
DWORD attributes_for(fs::perms perms) {
    return (perms & fs::perms::owner_write) == fs::perms::none ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// The kernel reads "\" as a step into a subfolder (past the walk that refuses links) and
// ":" as a stream of a file, so a name another system allows ("a\b.md", "10:30.md") would
// land elsewhere than named; Win32 programs cannot reach names with the other reserved
// characters or a trailing dot or blank.
bool holdable_name(std::wstring_view name) {
    // These name no entry inside the folder, and ".." would lead out of it. The empty name must be
    // turned away first, since back() below needs a character.
    if (name.empty() || name == L"." || name == L"..") return false;
    if (name.back() == L'.' || name.back() == L' ') return false;
    return std::ranges::none_of(name, [](wchar_t c) { return c < 32 || std::wstring_view(L"\\/:*?\"<>|").contains(c); });
}

// Opens or creates `name` inside the folder `root`, which CreateFileW cannot take as a starting
// point. A link is opened as itself and not refused here, so callers that must not accept one pass
// the handle to refuse_reparse_point.
IoResult<UniqueHandle> open_relative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                                     ULONG options, ULONG attributes) {
    if (!holdable_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    UNICODE_STRING text;
    // The structure only points at the text, so `name` has to live until the call returns. The
    // cast is needed because Buffer is not const.
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    // Counted in bytes, without the terminator: "a.md" has 4 characters and a Length of 8.
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object{};
    object.Length = sizeof object;
    object.RootDirectory = root;
    object.ObjectName = &text;
    // Finds names regardless of case, as Win32 opens do.
    object.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT makes reads and writes wait and lets the handle keep a
    // position, which calls without an OVERLAPPED rely on. It requires SYNCHRONIZE access, so that
    // is added to whatever the caller asks for.
    const NTSTATUS result =
        ::NtCreateFile(&handle, access | SYNCHRONIZE, &object, &status, nullptr, attributes, kShareAll, disposition,
                       options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Negative values are the failures. They are translated to Win32 codes, so callers see the
    // same kind of error as from the other calls.
    if (result < 0) return std::unexpected(error_code_from(::RtlNtStatusToDosError(result)));
    return UniqueHandle(handle);
}

// Takes the handle by value and gives it back only when it is no link; on either error it is
// closed on return.
IoResult<UniqueHandle> refuse_reparse_point(UniqueHandle handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return std::unexpected(last_error_code());
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::unexpected(link_refused());
    return handle;
}

// Released only in the last step, so a refused handle is still closed by its UniqueHandle. A link
// opened as itself would be refused here as not regular; callers that want the link error run
// refuse_reparse_point before.
IoResult<File> regular_file_from(UniqueHandle handle) {
    const auto info = TRY(info_of(handle.get()));
    if (info.kind == FileKind::Directory) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (info.kind != FileKind::Regular) return std::unexpected(make_error_code(FileErrc::NotRegularFile));
    return FileHandleAccess::adopt(handle.release());
}

}  // namespace windows

namespace {

enum class Follow { Yes, No };

// A handle for looking at what `path` names: folders too, links followed or not.
IoResult<UniqueHandle> open_for_query(const fs::path& path, Follow follow) {
    // CreateFileW opens folders only with FILE_FLAG_BACKUP_SEMANTICS.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow == Follow::No ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Asking for the attributes alone lets this work on files whose contents may not be read or
    // that another program holds open without sharing.
    UniqueHandle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, windows::kShareAll, nullptr, OPEN_EXISTING,
                                      flags, nullptr));
    if (!handle) return std::unexpected(windows::last_error_code());
    return handle;
}

// Win32 answers nonzero for success, the reverse of the POSIX convention.
IoStatus status_of(BOOL ok) {
    if (!ok) return std::unexpected(windows::last_error_code());
    return {};
}

}  // namespace

IoResult<FileInfo> file_info(const fs::path& path) {
    auto handle = TRY(open_for_query(path, Follow::Yes));
    return windows::info_of(handle.get());
}

IoResult<FileInfo> link_info(const fs::path& path) {
    auto handle = TRY(open_for_query(path, Follow::No));
    return windows::info_of(handle.get());
}

// What CreateProcessW runs, and the scripts the command interpreter runs.
bool is_executable(const fs::path& path) {
    // Links are followed, so the target must be a regular file, while the extension tested below
    // is that of the path as given.
    auto info = file_info(path);
    if (!info || info->kind != FileKind::Regular) return false;
    // Upper case on both sides makes "run.Bat" match ".BAT".
    const auto extension = windows::upper_invariant(path.extension().native());
    return extension == L".EXE" || extension == L".COM" || extension == L".BAT" || extension == L".CMD";
}

IoStatus remove_file(const fs::path& path) {
    // These are the attributes of the entry itself: for a link they describe the link, not its
    // target.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(windows::last_error_code());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A link to a folder is removed as a folder entry; a folder itself never.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            return std::unexpected(std::make_error_code(std::errc::is_a_directory));
        return status_of(::RemoveDirectoryW(path.c_str()));
    }
    // The read-only attribute guards the contents, not the folder's entry.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    // The result of clearing the attribute is not looked at; if that failed, the deletion fails
    // and reports why. A link is deleted itself and its target stays.
    return status_of(::DeleteFileW(path.c_str()));
}

IoResult<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix) {
    // Lower case only, since names differing in case alone are the same here. Six characters out
    // of 36 give 2176782336 names.
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded once, needs no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
        const fs::path candidate = parent / windows::to_wide(name);
        // Creating is also the test for existence, so no other process can take the name in
        // between.
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        // Only a taken name is worth another try; a missing parent or a denied access would fail
        // the same way each time.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(windows::last_error_code());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// ---- File ----

IoResult<File> File::create(const fs::path& path, Creation how, fs::perms perms) {
    // Appends go through FILE_APPEND_DATA alone: each write lands at the end at once.
    DWORD access = GENERIC_WRITE;
    // Truncate opens this way too, not with CREATE_ALWAYS, so that nothing is emptied before the
    // checks below have passed.
    DWORD disposition = OPEN_ALWAYS;
    if (how == Creation::Exclusive) disposition = CREATE_NEW;
    if (how == Creation::Append) access = FILE_APPEND_DATA | SYNCHRONIZE;
    if (how == Creation::KeepContents) access = GENERIC_READ | GENERIC_WRITE;
    // The reparse point itself is opened, never its target, and then refused.
    UniqueHandle handle(::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, windows::kShareAll, nullptr,
                                      disposition, windows::attributes_for(perms) | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    if (!handle) return std::unexpected(windows::last_error_code());
    auto checked = TRY(windows::refuse_reparse_point(std::move(handle)));
    // CREATE_NEW has just made this file, so there is no earlier content or kind to check.
    if (how == Creation::Exclusive) return FileHandleAccess::adopt(checked.release());
    File file = TRY(windows::regular_file_from(std::move(checked)));
    if (how == Creation::Truncate) TRY(file.truncate());
    return file;
}

IoResult<File> File::open_for_reading(const fs::path& path, Links links) {
    const DWORD flags = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    UniqueHandle handle(
        ::CreateFileW(path.c_str(), GENERIC_READ, windows::kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!handle) return std::unexpected(windows::last_error_code());
    // Needed only when the link itself was opened; otherwise the handle already belongs to the
    // target.
    if (links == Links::Refuse) handle = TRY(windows::refuse_reparse_point(std::move(handle)));
    return windows::regular_file_from(std::move(handle));
}

IoResult<FileInfo> File::info() const { return windows::info_of(FileHandleAccess::handle(*this)); }

IoStatus File::write_all(std::string_view bytes) {
    const HANDLE handle = FileHandleAccess::handle(*this);
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so long data goes in pieces of at most 1 GiB: 2.5 GiB
        // take three calls. Anything up to 1 GiB is handed over in one call, which keeps an append
        // of that size whole.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return std::unexpected(windows::last_error_code());
        // Drops what was written, so a short write goes on with the rest. Empty input never enters
        // the loop and succeeds.
        bytes.remove_prefix(written);
    }
    return {};
}

IoResult<std::string> File::read_to_end() {
    std::string out;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(FileHandleAccess::handle(*this), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) return out;  // the writer closed its end
            return std::unexpected(windows::last_error_code());
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0) return out;
        // Counted piece by piece, so bytes that came before a failure count as well.
        detail::count_bytes_read(got);
        out.append(buffer.data(), got);
    }
}

namespace {

// Reads at `offset` until `buffer` is full or the file ends; `buffer` keeps what came. A
// read at an offset moves a synchronous handle's position: it is put back after. The
// system's error of a failed read, else 0.
DWORD read_from(HANDLE handle, uint64_t offset, std::string& buffer) {
    LARGE_INTEGER position{};
    // Moving by zero from the current place just asks for the position. Until it is restored
    // below, no other thread may read or write through the same handle, or it would start at the
    // wrong place.
    if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        // Emptied so that callers do not take the zero fill for data.
        buffer.clear();
        return ::GetLastError();
    }
    size_t got = 0;
    DWORD error = 0;
    while (got < buffer.size()) {
        // Filled anew in each round with the next offset, split into 32-bit halves: 5368709120 (5
        // GiB) becomes high 1 and low 1073741824.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size() - got, 1u << 30));
        if (!::ReadFile(handle, buffer.data() + got, chunk, &n, &at)) {
            // Reading at or past the end is the end, not a failure.
            if (const DWORD last = ::GetLastError(); last != ERROR_HANDLE_EOF) error = last;
            break;
        }
        if (n == 0) break;
        got += n;
    }
    ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    // Drops the unused zero fill; at the end of the file the result is short while error stays 0.
    buffer.resize(got);
    detail::count_bytes_read(got);
    return error;
}

}  // namespace

std::string File::read_at(uint64_t offset, size_t length) {
    std::string buffer(length, '\0');
    (void)read_from(FileHandleAccess::handle(*this), offset, buffer);
    return buffer;
}

IoResult<std::string> File::read_range(uint64_t offset, size_t length) {
    std::string buffer(length, '\0');
    // The value is a Win32 code, not an errno, hence the conversion below. Bytes read before the
    // failure are dropped.
    if (const DWORD error = read_from(FileHandleAccess::handle(*this), offset, buffer); error != 0) {
        return std::unexpected(windows::error_code_from(error));
    }
    return buffer;
}

IoStatus File::seek(uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return status_of(::SetFilePointerEx(FileHandleAccess::handle(*this), to, nullptr, FILE_BEGIN));
}

IoStatus File::truncate() {
    // SetEndOfFile cuts the file at the current position, so the move to the start has to come
    // first; it also leaves the next write at 0.
    TRY(seek(0));
    return status_of(::SetEndOfFile(FileHandleAccess::handle(*this)));
}

IoStatus File::set_permissions(fs::perms perms) {
    FILE_BASIC_INFO basic{};
    const HANDLE handle = FileHandleAccess::handle(*this);
    // The set call takes the whole record, times included, so the present one is read and just its
    // attributes are changed.
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return std::unexpected(windows::last_error_code());
    // Read-only is cleared before the new mode decides, so 0644 lifts it and 0444 sets it; others,
    // such as hidden, stay.
    basic.FileAttributes = (basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) | windows::attributes_for(perms);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return status_of(::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic));
}

IoStatus File::copy_to(File& target) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(FileHandleAccess::handle(*this), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return std::unexpected(windows::last_error_code());
        if (got == 0) return {};
        detail::count_bytes_read(got);
        // A failed write ends the copy with its own error, and the target keeps the earlier
        // pieces.
        TRY(target.write_all(std::string_view(buffer.data(), got)));
    }
}

// FlushFileBuffers needs a handle with write access, so this fails on a file opened for reading.
IoStatus File::sync() { return status_of(::FlushFileBuffers(FileHandleAccess::handle(*this))); }

IoStatus File::close() {
    // Compared with exactly -1, the value of no handle; a second close is a success that does
    // nothing.
    if (handle_ == -1) return {};
    // Cleared before the call, so the destructor cannot close the handle a second time, even when
    // this close fails.
    return status_of(::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1))));
}

// ---- whole files ----

IoResult<OpenedFile> open_regular_file(const fs::path& path) {
    // Folders open too (and are then refused); a pipe or device is never read.
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ, windows::kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return std::unexpected(windows::last_error_code());
    // Owned by the File before the checks, so each refusal below closes the handle.
    File file = FileHandleAccess::adopt(handle.release());
    const auto info = TRY(file.info());
    // Tested before the general kind, so a link gets its own error. A folder falls to the next
    // test and is reported as not a regular file, where regular_file_from would say it is a
    // directory.
    if (info.kind == FileKind::Link) return std::unexpected(windows::link_refused());
    if (info.kind != FileKind::Regular) return std::unexpected(make_error_code(FileErrc::NotRegularFile));
    return OpenedFile{std::move(file), info};
}

IoResult<FileContent> read_regular_file(const fs::path& path) {
    auto opened = TRY(open_regular_file(path));
    // Data and identity come from the same handle, so they belong together even if the path is
    // replaced during the read.
    return FileContent{TRY(opened.file.read_to_end()), opened.info.identity};
}

}  // namespace kestrun::platform

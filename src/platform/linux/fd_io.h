#pragma once
// Descriptor-level helpers for the Linux implementation files of the platform layer only;
// feature code uses platform::File and its kin.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace kestrun::platform {

// Reads an open descriptor to its end (retrying interrupted reads); the error is the errno
// of the failed read. The descriptor stays open.
std::expected<std::string, int> read_to_end(int fd);

// Writes every byte (retrying short and interrupted writes); the error is the errno of
// the failed write.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// The error code of an errno value.
inline std::error_code errno_code(int error_number) { return {error_number, std::generic_category()}; }
// The error code of the current errno.
std::error_code last_error();

// The descriptors behind the opaque handles.
struct FileHandleAccess {
    static int fd(const File& file) { return static_cast<int>(file.handle_); }
    static File adopt(int fd) { return File(fd); }
    static int fd(const Directory& folder) { return static_cast<int>(folder.handle_); }
    static Directory adopt_folder(int fd) { return Directory(fd); }
};

}  // namespace kestrun::platform

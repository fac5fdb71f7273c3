#include "workspace/workspace_read.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace kestrun::workspace {

namespace {
std::string too_large(uint64_t limit) { return fmt::format("file is larger than {} bytes", limit); }

// A regular file of at most `room` bytes; else why not.
Status readable(const platform::FileInfo& info, uint64_t room, uint64_t limit) {
    if (info.kind == platform::FileKind::Directory)
        return fail(std::make_error_code(std::errc::is_a_directory).message());
    if (info.kind != platform::FileKind::Regular)
        return fail(platform::make_error_code(platform::FileErrc::NotRegularFile).message());
    if (info.size > room) return fail(too_large(limit));
    return {};
}
}  // namespace

Result<std::string> read_capped(const std::filesystem::path& path, uint64_t room, uint64_t limit) {
    // The open refuses a fifo or a device without waiting on it.
    auto file = platform::File::open_for_reading(path, platform::Links::Refuse);
    if (!file) return fail(file.error().message());
    return read_capped(*file, room, limit);
}

Result<std::string> read_capped(platform::File& file, uint64_t room, uint64_t limit) {
    auto info = file.info();
    if (!info) return fail(info.error().message());
    TRY(readable(*info, room, limit));
    auto bytes = file.read_to_end();
    if (!bytes) return fail(bytes.error().message());
    // The file may have grown since it was measured.
    if (bytes->size() > room) return fail(too_large(limit));
    return std::move(*bytes);
}

}  // namespace kestrun::workspace

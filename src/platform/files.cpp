// The parts of the file facility that every system shares.
#include "platform/files.h"

#include <utility>

namespace kestrun::platform {

namespace {

// Gives FileErrc values a text, so they travel as std::error_code beside the system's own errors.
class FileErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "kestrun.files"; }
    std::string message(int value) const override {
        switch (static_cast<FileErrc>(value)) {
            case FileErrc::NotRegularFile: return "not a regular file";
        }
        return "unknown file error";
    }
};

}  // namespace

// A file owns its handle: moving hands it over, the end closes it (each system's `close`).
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
    // Without this test, moving a file onto itself would close its handle.
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

File::~File() { (void)close(); }

std::error_code make_error_code(FileErrc error) {
    // Error codes compare categories by address, so there must be just one instance.
    static const FileErrorCategory category;
    return {static_cast<int>(error), category};
}

namespace {
// One count per thread, so it needs no lock and reads on other threads don't show in it.
thread_local uint64_t bytes_read_here = 0;
}  // namespace

uint64_t bytes_read_on_this_thread() { return bytes_read_here; }

void detail::count_bytes_read(uint64_t bytes) { bytes_read_here += bytes; }

Result<std::string> read_file(const fs::path& path) {
    auto file = File::open_for_reading(path, Links::Follow);
    if (!file) return fail(file.error().message());
    auto data = file->read_to_end();
    if (!data) return fail(data.error().message());
    return std::move(*data);
}

// Empties the file in place when it has one name, and goes through a FileReplacement when it has
// several. Creation::InPlace comes first because the link count is needed before anything is
// truncated.
IoResult<FileRewrite> Directory::rewrite_file(const std::string& name, fs::perms perms) const {
    File file = TRY(create_file(name, Creation::InPlace, perms));
    const FileInfo info = TRY(file.info());
    if (info.links > 1) {
        // Emptying it would empty its other names too.
        TRY(file.close());
        // The new file takes the old one's permissions, not `perms`.
        return FileRewrite(TRY(FileReplacement::begin(*this, name, info.permissions & fs::perms::all)));
    }
    TRY(file.truncate());
    return FileRewrite(std::move(file));
}

IoStatus FileRewrite::write(std::string_view bytes) {
    // `target_` holds either the file itself, where bytes land directly, or a replacement, where
    // they stay in the temporary file until `finish`.
    if (auto* file = std::get_if<File>(&target_)) return file->write_all(bytes);
    return std::get<FileReplacement>(target_).write(bytes);
}

// Needed in the replacement case: without the commit the temporary file is discarded and the old
// content stays.
IoStatus FileRewrite::finish() {
    if (auto* file = std::get_if<File>(&target_)) return file->close();
    return std::get<FileReplacement>(target_).commit();
}

// AppendFailure tells the caller whether opening or writing failed.
std::expected<void, AppendError> append_to_file(const fs::path& path, std::string_view data) {
    auto file = File::create(path, Creation::Append, kPrivateFile);
    if (!file) return std::unexpected(AppendError{AppendFailure::Open, file.error().message()});
    if (auto written = file->write_all(data); !written) {
        return std::unexpected(AppendError{AppendFailure::Write, written.error().message()});
    }
    return {};
}

// A failed query also counts as absent, whatever its cause.
bool path_exists(const fs::path& path) { return file_info(path).has_value(); }

bool is_plain_directory(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, so a link to a directory gives false, as does a missing path.
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace kestrun::platform

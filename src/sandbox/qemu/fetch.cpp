#include "sandbox/qemu/fetch.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <memory>
#include <optional>

#include "base/text_format.h"
#include "install/download.h"
#include "platform/archive_file.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "shell/logs.h"

namespace kestrun::sandbox {

using platform::archive_error_text;

namespace {

constexpr fs::perms kProgramFile = platform::kReadableFile | fs::perms::owner_exec | fs::perms::group_exec |
                                   fs::perms::others_exec;

std::string download_error(const install::DownloadError& error) {
    switch (error.stage) {
    case install::DownloadStage::Request: return fmt::format("Download failed: {}", error.text);
    case install::DownloadStage::Status: return fmt::format("HTTP {}", http_status_text(error.status));
    case install::DownloadStage::Body: return fmt::format("Download error: {}", error.text);
    case install::DownloadStage::Local:
    case install::DownloadStage::Cancelled: break;
    }
    return error.text;
}

// True for a name that stays inside the target: relative, without "..".
bool safe_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() > 1 && name[1] == ':') return false;  // a drive prefix
    size_t start = 0;
    while (start <= name.size()) {
        const auto end = name.find_first_of("/\\", start);
        const auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

Status copy_entry(struct archive* reader, const fs::path& out, const std::string& name) {
    std::error_code ignored;
    fs::create_directories(out.parent_path(), ignored);
    const bool program = name.starts_with("bin/") || name.starts_with("bin\\");
    (void)platform::remove_file(out);
    auto file = platform::File::create(out, platform::Creation::Exclusive, program ? kProgramFile : platform::kReadableFile);
    if (!file) return fail(fmt::format("Failed to create {}: {}", name, platform::os_error_text(file.error().value())));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
        if (auto written = file->write_all({static_cast<const char*>(block), size}); !written)
            return fail(fmt::format("Failed to extract {}: {}", name, platform::os_error_text(written.error().value())));
    }
    if (rc != ARCHIVE_EOF) return fail(fmt::format("Failed to extract {}: {}", name, archive_error_text(reader)));
    // The umask must not take the execute bits of the runtime's programs.
    (void)file->set_permissions(program ? kProgramFile : platform::kReadableFile);
    return {};
}

}  // namespace

Result<std::string> download_to_file(const std::string& url, const fs::path& destination, uint32_t base,
                                     uint32_t span, const DownloadProgress& progress) {
    qemu_debug_log(fmt::format("Downloading {} -> {}", url, destination.string()));
    std::error_code ignored;
    fs::create_directories(destination.parent_path(), ignored);
    (void)platform::remove_file(destination);  // a leftover of an interrupted run
    auto created = platform::File::create(destination, platform::Creation::Exclusive, platform::kPrivateFile);
    if (!created) return fail(fmt::format("Failed to create file: {}", platform::os_error_text(created.error().value())));
    auto& file = *created;
    platform::Sha256 digest;
    uint64_t total = 0, received = 0;
    uint32_t last = base;
    install::DownloadSink sink;
    sink.on_head = [&](std::optional<uint64_t> length) -> Status {
        total = length.value_or(0);
        qemu_debug_log(fmt::format("Download size: {} MB", total / 1048576));
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> Status {
        if (auto written = file.write_all(chunk); !written)
            return fail(fmt::format("Write error: {}", platform::os_error_text(written.error().value())));
        digest.update(chunk);
        received += chunk.size();
        if (total == 0) return {};
        const auto percent = static_cast<uint32_t>(std::min<uint64_t>(100, received * 100 / total));
        const uint32_t mapped = percent * span / 100 + base;
        if (mapped > last + 2) {
            last = mapped;
            progress(mapped, percent);
        }
        return {};
    };
    auto done = install::stream_download(url, install::DownloadLimits::from_settings(), sink);
    auto closed = file.close();
    if (!done || !closed) {
        (void)platform::remove_file(destination);
        if (!done) return fail(download_error(done.error()));
        return fail(fmt::format("Write error: {}", platform::os_error_text(closed.error().value())));
    }
    qemu_debug_log(fmt::format("Download complete: {} bytes", received));
    return digest.hex_digest();
}

Status extract_archive(const fs::path& archive_path, const fs::path& target) {
    ArchivePtr reader(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    if (platform::archive_read_open_path(reader.get(), archive_path, 65536) != ARCHIVE_OK)
        return fail(fmt::format("Failed to open archive: {}", archive_error_text(reader.get())));
    std::error_code ignored;
    fs::create_directories(target, ignored);
    struct archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        const auto type = archive_entry_filetype(entry);
        const bool linked = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        if (!safe_entry_name(name) || linked || (type != AE_IFDIR && type != AE_IFREG)) {
            qemu_debug_log(fmt::format("Skipping archive entry {}", name));
            continue;
        }
        const auto out = target / fs::path(name).relative_path();
        if (type == AE_IFDIR) {
            fs::create_directories(out, ignored);
            continue;
        }
        TRY(copy_entry(reader.get(), out, name));
    }
    if (rc != ARCHIVE_EOF) return fail(fmt::format("Failed to read zip entry: {}", archive_error_text(reader.get())));
    return {};
}

}  // namespace kestrun::sandbox

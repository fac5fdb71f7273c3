/*
 * Downloads a file while hashing it, and unpacks archives with fixed file modes. download_to_file
 * hands stream_download two callbacks that share its local counters, file and digest: the head
 * sets the total, then each chunk is written, hashed and counted. It returns the hash for the
 * caller to compare and checks nothing itself. extract_archive is a separate step that turns
 * unpacking failures into messages.
 */
#include "sandbox/qemu/fetch.h"

#include <algorithm>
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

namespace {

constexpr fs::perms kProgramFile = platform::kReadableFile | fs::perms::owner_exec | fs::perms::group_exec |
                                   fs::perms::others_exec;

// Local and Cancelled texts go out as they are, without a prefix.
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

}  // namespace

Result<std::string> download_to_file(const std::string& url, const fs::path& destination, uint32_t base,
                                     uint32_t span, const DownloadProgress& progress) {
    qemu_debug_log(fmt::format("Downloading {} -> {}", url, destination.string()));
    std::error_code ignored;
    fs::create_directories(destination.parent_path(), ignored);
    (void)platform::remove_file(destination);  // a leftover of an interrupted run
    // Exclusive creation fails if the path exists, which is why the leftover is removed first.
    auto created = platform::File::create(destination, platform::Creation::Exclusive, platform::kPrivateFile);
    if (!created) return fail(fmt::format("Failed to create file: {}", platform::os_error_text(created.error().value())));
    auto& file = *created;
    platform::Sha256 digest;
    uint64_t total = 0, received = 0;
    uint32_t last = base;
    install::DownloadSink sink;
    sink.on_head = [&](std::optional<uint64_t> length) -> Status {
        // An unknown length is stored as 0, which switches progress reports off and keeps the
        // chunk callback from dividing by zero.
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
        // Capped, because a body may turn out longer than the length announced.
        const auto percent = static_cast<uint32_t>(std::min<uint64_t>(100, received * 100 / total));
        // Maps the download onto its share of a larger progress bar: with base 10 and span 40, 50
        // percent gives 50 * 40 / 100 + 10 = 30.
        const uint32_t mapped = percent * span / 100 + base;
        // Reports only steps of at least 3 points: after 10, a 12 is held back and a 13 is sent.
        if (mapped > last + 2) {
            last = mapped;
            progress(mapped, percent);
        }
        return {};
    };
    auto done = install::stream_download(url, install::DownloadLimits::from_settings(), sink);
    // Closed before any removal, and its result counts: a failed close makes the download fail
    // too. If both failed, the download's error is the one reported.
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
    platform::UnpackRules rules;
    // Only entries under a top-level bin folder become executable, with either slash, so
    // "bin/tool" does and "lib/bin/tool" does not.
    rules.file_mode = [](std::string_view name) {
        const bool program = name.starts_with("bin/") || name.starts_with("bin\\");
        return program ? kProgramFile : platform::kReadableFile;
    };
    rules.skipped = [](std::string_view name) { qemu_debug_log(fmt::format("Skipping archive entry {}", name)); };
    auto unpacked = platform::unpack_archive(archive_path, target, platform::ArchiveInput::TarOrZip, rules);
    if (unpacked) return {};
    const auto& failure = unpacked.error();
    // The system's error text wins; the unpacker's own text serves when no error code is set.
    const auto cause = failure.error ? platform::os_error_text(failure.error.value()) : failure.text;
    switch (failure.step) {
    case platform::UnpackStep::Open: return fail(fmt::format("Failed to open archive: {}", cause));
    case platform::UnpackStep::Header: return fail(fmt::format("Failed to read zip entry: {}", cause));
    case platform::UnpackStep::Create: return fail(fmt::format("Failed to create {}: {}", failure.name, cause));
    case platform::UnpackStep::Data: break;
    }
    return fail(fmt::format("Failed to extract {}: {}", failure.name, cause));
}

}  // namespace kestrun::sandbox

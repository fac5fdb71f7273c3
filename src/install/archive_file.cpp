/*
 * Receives a download into a private file and hashes the same chunks, so the digest needs no
 * second read of the file. start_attempt() must succeed before write(), which uses the file and
 * the digest without checking that they exist.
 */
#include "install/archive_file.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/sha256.h"

namespace kestrun::install {

namespace fs = std::filesystem;

namespace {

std::string create_error(const std::error_code& error) {
    return fmt::format("Failed to create download file: {}", platform::os_error_text(error.value()));
}

// Where the system's tar lives.
constexpr const char* kTarCandidates[] = {"/usr/bin/tar", "/bin/tar"};

}  // namespace

std::optional<fs::path> system_tar() {
    for (const char* candidate : kTarCandidates) {
        if (platform::is_executable(candidate)) return fs::path(candidate);
    }
    return std::nullopt;
}

Result<platform::ScratchFolder> make_install_folder(const fs::path& parent, std::string_view prefix) {
    auto made = platform::ScratchFolder::make_in(parent, prefix);
    if (!made) return fail(fmt::format("Failed to create temp dir: {}", platform::os_error_text(made.error().value())));
    // Moving the folder out hands its removal to the caller.
    return std::move(*made);
}

Status ArchiveFile::start_attempt() {
    // Empty at first and again after close(); exclusive creation then fails if the path already
    // exists.
    if (!file_) {
        auto created = platform::File::create(path_, platform::Creation::Exclusive, platform::kPrivateFile);
        if (!created) return fail(create_error(created.error()));
        file_ = std::move(*created);
    } else if (auto emptied = file_->truncate(); !emptied) {
        return fail(create_error(emptied.error()));
    }
    // A retry starts the digest and the count afresh, or they would include bytes of the abandoned
    // attempt.
    digest_ = std::make_unique<platform::Sha256>();
    received_ = 0;
    return {};
}

Status ArchiveFile::write(std::string_view chunk) {
    if (auto written = file_->write_all(chunk); !written) {
        return fail(fmt::format("Write error: {}", platform::os_error_text(written.error().value())));
    }
    // Reached only when the whole chunk was written, so a failed write adds nothing to either.
    digest_->update(chunk);
    received_ += chunk.size();
    return {};
}

}  // namespace kestrun::install

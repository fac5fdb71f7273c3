#pragma once
// The pieces of a checked download: a private folder that lives as long as one install
// step, and the archive file being received into it with its SHA-256 computed as the
// bytes go by. Used by the private runtime's installer and the global Node.js road.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "platform/files.h"
#include "platform/scratch_folder.h"
#include "platform/sha256.h"

namespace kestrun::install {

// The system's tar by its absolute path (never looked up on the search path), when it
// is there.
std::optional<std::filesystem::path> system_tar();

// A folder made afresh (0700) in `parent` for one install step, removed with everything in
// it when it goes. "Failed to create temp dir: {}".
Result<platform::ScratchFolder> make_install_folder(const std::filesystem::path& parent, std::string_view prefix);

// The archive being received: one file (created exclusively, 0600), truncated at the
// start of each attempt, its digest computed as the bytes go by.
class ArchiveFile {
public:
    explicit ArchiveFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~ArchiveFile() { close(); }

    // "Failed to create download file: {}".
    Status start_attempt();
    // "Write error: {}".
    Status write(std::string_view chunk);
    void close() { file_.reset(); }

    std::string hex_digest() { return digest_ ? digest_->hex_digest() : ""; }
    uint64_t received() const { return received_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<platform::File> file_;
    std::unique_ptr<platform::Sha256> digest_;
    uint64_t received_ = 0;
};

}  // namespace kestrun::install

#pragma once
// What a download needs of the system: the file it writes (the SHA-256 of its bytes:
// platform/sha256.h).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrun::platform {

// The file being written: created when the answer starts, removed again unless kept.
// Errors are the system's text ("… (os error N)").
class DownloadFile {
public:
    explicit DownloadFile(std::filesystem::path path);
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Created for us alone, or emptied; never opened through a link.
    std::expected<void, std::string> create();
    bool is_open() const;
    std::expected<void, std::string> write(std::string_view bytes);
    std::expected<void, std::string> close();
    void keep() { kept_ = true; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
    bool created_ = false;
    bool kept_ = false;
};

}  // namespace kestrun::platform

#pragma once
// A fresh private folder ("<prefix>XXXXXX", 0700, a name no one else has) for one piece of
// work, removed with everything in it when the holder goes, however the work ends.
#include <filesystem>
#include <string_view>

#include "base/outcome.h"
#include "platform/files.h"

namespace kestrun::platform {

class ScratchFolder {
public:
    // In the per-user temporary folder. The error is the system's text.
    static Result<ScratchFolder> make(std::string_view prefix);
    // In `parent`.
    static IoResult<ScratchFolder> make_in(const std::filesystem::path& parent, std::string_view prefix);
    // Takes over a folder made elsewhere.
    static ScratchFolder adopt(std::filesystem::path path) { return ScratchFolder(std::move(path)); }

    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now rather than when the holder goes.
    void remove();

private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace kestrun::platform

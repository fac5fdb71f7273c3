#pragma once
// A fresh private folder in the per-user temporary folder ("<prefix>XXXXXX", 0700, made
// by mkdtemp), removed with everything in it when the holder goes.
#include <filesystem>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::workspace {

class ScratchFolder {
public:
    // The error is the system's text.
    static Result<ScratchFolder> make(std::string_view prefix);

    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace kestrun::workspace

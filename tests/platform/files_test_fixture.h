#pragma once
// The fixture of the file facility's tests: a scratch folder "files", its sorted names,
// the mode of a path, a planted link.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_env.h"

namespace kestrun::platform {

class FilesTest : public kestrun::testing::ScratchEnv {
protected:
    fs::path dir() const { return root / "files"; }

    void SetUp() override {
        ScratchEnv::SetUp();
        fs::create_directories(dir());
    }

    // The names in a folder, sorted.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    static fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

    // A link at `path` to a file outside that must never be written through.
    fs::path plant_link(const fs::path& path) {
        const auto victim = root / "victim.txt";
        kestrun::testing::write_text(victim, "victim");
        fs::create_symlink(victim, path);
        return victim;
    }
};

}  // namespace kestrun::platform

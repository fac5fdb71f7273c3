#pragma once
// A scratch memory root for the restore's tests, and the tree a restore leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_env.h"

namespace kestrun::account::testing {

namespace fs = std::filesystem;

class MemoryRestoreFixture : public kestrun::testing::ScratchEnv {
protected:
    fs::path memory_root() const { return home() / ".drumvale"; }
    fs::path outside() const { return home() / "outside"; }

    // Every file below `dir`, links included, as relative names.
    static std::vector<std::string> tree(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            out.push_back(it->path().lexically_relative(dir).generic_string());
        }
        std::ranges::sort(out);
        return out;
    }
};

}  // namespace kestrun::account::testing

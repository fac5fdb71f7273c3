#pragma once
// A scratch memory root for the restore's tests, a restore of given archive bytes the way
// the panel restores a download, and the tree a restore leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "account/memory_restore.h"
#include "archive_helpers.h"
#include "platform/files.h"
#include "support/test_env.h"

namespace kestrun::account::testing {

namespace fs = std::filesystem;

class MemoryRestoreFixture : public kestrun::testing::ScratchEnv {
protected:
    fs::path memory_root() const { return home() / ".drumvale"; }
    fs::path outside() const { return home() / "outside"; }
    // An absolute name outside the root, as the hostile entries give it.
    std::string absolute_target() const { return (home() / "absolute-target").string(); }

    // `archive` restored into the memory root as the panel restores a download: sealed
    // into a file outside the home, then read back through restore_sealed_file.
    Result<RestoreResult> restore(std::string_view archive, const RestoreLimits& limits = {},
                                  const RestorePoint& while_writing = {}) const {
        const auto key = derive_backup_key("the restore tests' wallet");
        const auto sealed = TRY(sealed_backup(key, archive));
        const auto path = root / "restore.sealed";
        kestrun::testing::write_text(path, sealed);
        auto opened = platform::open_regular_file(path);
        if (!opened) return fail(opened.error().message());
        return restore_sealed_file(opened->file, sealed.size(), key, memory_root(), limits, nullptr, while_writing);
    }

    // Entries a restore refuses on every system: names that leave the root or name no
    // plain file of it, and entries that are no plain file.
    std::vector<RawEntry> hostile_entries() const {
        return {
            {"../x", "x"},
            {"workspace/../../x", "x"},
            {"notes..md", "x"},
            {"/x", "x"},
            {absolute_target(), "x"},
            {"\\x", "x"},
            {"C:x", "x"},
            {"workspace/a:b", "x"},
            {"workspace\\..\\x", "x"},
            {"workspace/link", "", RawKind::SymbolicLink, "../../outside/secret.txt"},
            {"workspace/hard", "", RawKind::HardLink, "workspace/MEMORY.md"},
            {"workspace/dir/", "", RawKind::Folder},
            {"workspace/fifo", "", RawKind::Fifo},
            {"workspace/", "x"},
        };
    }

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

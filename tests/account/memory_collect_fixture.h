/*
 * Writes files into a scratch memory root, lists them back through list_memory_files in the order
 * it returns them, and hashes bytes with the platform's SHA-256 for tests to compare against.
 */
#pragma once
// A scratch memory root for the collection's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/memory_backup_collect.h"
#include "account_home.h"
#include "platform/sha256.h"
#include "support/test_env.h"

namespace kestrun::account::testing {

using kestrun::testing::write_text;

class MemoryCollectFixture : public AccountHomeEnv<kestrun::testing::ScratchEnv> {
protected:
    void put(const std::string& rel, const std::string& text) { write_text(this->memory_root() / rel, text); }

    std::vector<std::string> rel_paths() {
        auto files = list_memory_files();
        EXPECT_TRUE(files);
        std::vector<std::string> out;
        // After a failed listing value_or gives an empty list, so the test goes on with no paths
        // instead of reading a missing value.
        for (const auto& f : files.value_or(std::vector<MemoryFileEntry>{})) out.push_back(f.rel_path);
        return out;
    }
};

inline std::string sha256_hex(const std::string& bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

}  // namespace kestrun::account::testing

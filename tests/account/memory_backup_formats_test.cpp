// A sealed backup made on Linux and one made on Windows (under Wine), checked in as
// fixtures/memory-backup-linux.enc and fixtures/memory-backup-windows.enc, restore on every
// system to the same tree, byte for byte: each system restores the other's bytes.
//
// Each fixture is the backup of kTree below, archived and sealed as a collection does (the
// archive writer's blocks into the streamed sealer) under a fixed wallet key and nonce. The
// archive is deterministic for a fixed tree (modification times, owners and the gzip
// header are all zero; the same libarchive and zlib on both systems), so with the nonce
// fixed both systems write the same bytes, and the fixtures are equal.
//
// To write this system's fixture again after a deliberate change of the format, run this
// suite with KESTRUN_WRITE_BACKUP_FIXTURE=1 in the environment, once in each build:
//   KESTRUN_WRITE_BACKUP_FIXTURE=1 ctest --test-dir build-test -R MemoryBackupFormats
//   KESTRUN_WRITE_BACKUP_FIXTURE=1 ctest --test-dir build-windows -R MemoryBackupFormats
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "account/memory_backup_collect.h"
#include "account/memory_restore.h"
#include "platform/files.h"
#include "platform/os_family.h"
#include "platform/paths.h"
#include "support/test_env.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

// A few notes, a nested folder, a name beyond ASCII, an empty file, a session log.
const std::vector<std::pair<std::string, std::string>> kTree = {
    {"workspace/MEMORY.md", "# What I know\n\n- the user likes short answers\n"},
    {"workspace/USER.md", "name: Ada\r\nlanguage: en\r\n"},
    {"workspace/memory/2026/12/standup.md", "notes of the day\n"},
    {"workspace/memory/caf\xc3\xa9 \xe6\x97\xa5\xe8\xa8\x98.md", "a name beyond ASCII\n"},
    {"workspace/memory/empty.md", ""},
    {"agents/main/sessions/s1.jsonl", "{\"role\":\"user\",\"text\":\"hi\"}\n"},
};
const std::string kWallet = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// Fixed for the fixtures only, so that a rewrite is byte-equal; a collection draws its own.
constexpr std::array<unsigned char, kBackupNonceSize> kNonce = {0x6b, 0x65, 0x73, 0x74, 0x72, 0x75,
                                                                0x6e, 0x2d, 0x66, 0x69, 0x78, 0x31};

// A relative name given as UTF-8, as the archive holds it.
fs::path utf8_path(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

fs::path fixture(const std::string& system) {
    return fs::path(KESTRUN_ACCOUNT_FIXTURES) / ("memory-backup-" + system + ".enc");
}

std::string this_system() { return platform::os_family() == platform::OsFamily::Windows ? "windows" : "linux"; }

class MemoryBackupFormats : public kestrun::testing::ScratchEnv {
protected:
    fs::path memory_root() const { return home() / ".drumvale"; }

    // The sealed backup of kTree, made on this system.
    std::string make_backup() {
        const auto tree_root = root / "made" / ".drumvale";
        for (const auto& [rel, data] : kTree) write_text(tree_root / utf8_path(rel), data);
        std::string sealed;
        auto sealer = BackupSealer::begin(derive_backup_key(kWallet), kNonce, [&](std::string_view piece) -> Status {
            sealed.append(piece);
            return {};
        });
        EXPECT_TRUE(sealer) << sealer.error();
        if (!sealer) return "";
        MemoryArchiveWriter archive([&](std::string_view piece) { return sealer->update(piece); });
        const auto files = list_memory_files_in(tree_root);
        EXPECT_EQ(files.size(), kTree.size());
        for (const auto& file : files) {
            auto bytes = platform::read_regular_file(file.path);
            EXPECT_TRUE(bytes) << file.rel_path;
            EXPECT_TRUE(archive.add(file.rel_path, bytes ? bytes->data : ""));
        }
        EXPECT_TRUE(archive.finish());
        EXPECT_TRUE(sealer->finish());
        return sealed;
    }
};

TEST_F(MemoryBackupFormats, EachSystemsBackupRestoresHereByteForByte) {
    for (const std::string system : {"linux", "windows"}) {
        const auto sealed = slurp(fixture(system));
        ASSERT_FALSE(sealed.empty()) << fixture(system);
        const auto copy = root / ("from-" + system + ".enc");
        write_text(copy, sealed);
        fs::remove_all(memory_root());

        auto opened = platform::open_regular_file(copy);
        ASSERT_TRUE(opened) << opened.error().message();
        auto restored = restore_sealed_file(opened->file, sealed.size(), derive_backup_key(kWallet), memory_root());
        ASSERT_TRUE(restored) << system << ": " << restored.error();
        EXPECT_TRUE(restored->skipped.empty()) << system << ": " << restore_result_json(*restored).dump();
        std::vector<std::string> expected_names;
        for (const auto& [rel, data] : kTree) {
            expected_names.push_back(rel);
            EXPECT_TRUE(slurp(memory_root() / utf8_path(rel)) == data) << system << ": " << rel;
        }
        std::ranges::sort(expected_names);
        auto names = restored->files;
        std::ranges::sort(names);
        EXPECT_EQ(names, expected_names) << system;
        size_t files_there = 0;
        for (const auto& entry : fs::recursive_directory_iterator(memory_root())) files_there += entry.is_regular_file();
        EXPECT_EQ(files_there, kTree.size()) << system << ": nothing but the tree";
    }
}

// This system makes its fixture's bytes again; both systems make the same bytes.
TEST_F(MemoryBackupFormats, ThisSystemMakesItsFixtureAgainAndBothAreTheSame) {
    const auto made = make_backup();
    ASSERT_FALSE(made.empty());
    if (platform::env("KESTRUN_WRITE_BACKUP_FIXTURE")) {
        ASSERT_TRUE(platform::write_file_atomically(fixture(this_system()), made, platform::kReadableFile));
    }
    EXPECT_TRUE(made == slurp(fixture(this_system()))) << "this system's backup of the tree changed";
    EXPECT_TRUE(slurp(fixture("linux")) == slurp(fixture("windows"))) << "the two systems' backups differ";
}

}  // namespace
}  // namespace kestrun::account

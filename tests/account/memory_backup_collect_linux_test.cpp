// The collection beside links (Wine makes none), and its sealed archive as the system's
// tar lists it, with the file's mode.
#include <gtest/gtest.h>

#include "account/backup_crypto.h"
#include "account/memory_backup_collect.h"
#include "base/ascii.h"
#include "memory_collect_fixture.h"
#include "system_tar_linux.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;
using testing::sha256_hex;

class MemoryCollectOnLinuxTest : public testing::MemoryCollectFixture {};

// The user may keep the workspace elsewhere and link it in: that one link is followed,
// links inside it are not.
TEST_F(MemoryCollectOnLinuxTest, AWorkspaceThatIsALinkIsFollowedButNoLinkInsideIt) {
    write_text(home() / "elsewhere/MEMORY.md", "kept elsewhere");
    write_text(home() / "elsewhere/TOOLS.md", "kept elsewhere");
    write_text(home() / "elsewhere/memory/note.md", "kept elsewhere");
    write_text(home() / "outside/secret.md", "not the user's memory");
    // These calls take no error_code, so a link that cannot be made throws and fails the test
    // instead of letting it pass without links.
    fs::create_directory_symlink(home() / "outside", home() / "elsewhere/memory/linked");
    // USER.md is a name the backup would take, so being a link is the one thing that keeps it out.
    fs::create_symlink(home() / "outside/secret.md", home() / "elsewhere/USER.md");
    put("agents/main/sessions/s.jsonl", "s");
    // Made after the session file, whose folders bring the memory root into being: a link needs
    // its parent folder, and the name "workspace" must still be free.
    fs::create_directory_symlink(home() / "elsewhere", memory_root() / "workspace");

    EXPECT_EQ(rel_paths(), (std::vector<std::string>{"workspace/MEMORY.md", "workspace/TOOLS.md",
                                                     "workspace/memory/note.md", "agents/main/sessions/s.jsonl"}));
    auto ready = collect_memory_files("k", std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
    // 3 * 14 + 1 = 43 bytes; a followed inner link would add the text of secret.md.
    EXPECT_EQ(ready->total_size, 3 * std::string("kept elsewhere").size() + 1);
}

TEST_F(MemoryCollectOnLinuxTest, ReadyThenNoChangeThenReadyAgainForAnUpperCaseHash) {
    put("workspace/MEMORY.md", "remember this");
    put("agents/main/sessions/s.jsonl", "{\"a\":1}\n");
    fs::create_directories(memory_root() / "workspace/SOUL.md");  // exists but cannot be read as a file
    const std::string wallet = "0x" + std::string(64, 'a');

    auto ready = collect_memory_files(wallet, std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->status, "ready");
    // The SOUL.md folder is counted here, though it adds no bytes to total_size and gets no entry
    // in the archive listed below.
    EXPECT_EQ(ready->file_count, 3u);
    EXPECT_EQ(ready->total_size, 13u + 8u);
    EXPECT_EQ(ready->encrypted_path, (panel_temp() / "kestrun-memory-backup.enc").string());
    // The hash runs over each path followed at once by its bytes, in list order and with no
    // separators. SOUL.md cannot be read, so its path stands there with nothing after it.
    EXPECT_EQ(ready->content_hash,
              sha256_hex("workspace/MEMORY.mdremember thisworkspace/SOUL.mdagents/main/sessions/s.jsonl{\"a\":1}\n"));
    // The mask drops the set-id and sticky bits, leaving the nine access bits to compare with
    // 0600.
    EXPECT_EQ(fs::status(ready->encrypted_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(panel_temp())) {
        EXPECT_NE(e.path().filename(), "kestrun-memory-backup.tar.gz") << "the plaintext archive stays in memory";
    }

    const auto sealed = slurp(ready->encrypted_path);
    auto archive = decrypt_backup(derive_backup_key(wallet), sealed);
    ASSERT_TRUE(archive);
    EXPECT_EQ(sealed.size(), archive->size() + 28);
    EXPECT_EQ(testing::system_tar_listing(root, *archive),
              "-rw-r--r-- 0/0              13 1970-01-01 00:00 workspace/MEMORY.md\n"
              "-rw-r--r-- 0/0               8 1970-01-01 00:00 agents/main/sessions/s.jsonl\n");

    // Passing back the hash just returned stops the run short of sealing: the path is empty, while
    // the hash, count and size are still reported.
    auto same = collect_memory_files(wallet, ready->content_hash);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, "no_change");
    EXPECT_EQ(same->encrypted_path, "");
    EXPECT_EQ(same->content_hash, ready->content_hash);
    EXPECT_EQ(same->file_count, 3u);
    EXPECT_EQ(same->total_size, 21u);
    EXPECT_EQ(slurp(ready->encrypted_path), sealed) << "no_change leaves the earlier file alone";

    // The last hash is compared as text, case included, so the same digest in capitals does not
    // match and the unchanged files are sealed again.
    std::string upper = ready->content_hash;
    for (auto& c : upper) c = ascii_upper_char(c);
    auto again = collect_memory_files(wallet, upper);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "ready");
    EXPECT_NE(slurp(again->encrypted_path), sealed) << "a new nonce, a new file";
}

}  // namespace
}  // namespace kestrun::account

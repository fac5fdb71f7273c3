/*
 * Checks which files under the memory root belong to a backup, in what order they are listed, and
 * what collecting them reports. Listing comes first and the rest builds on it: the content hash
 * runs over the listed paths and bytes, the limits are checked against that set, and the result
 * carries a status of ready or empty. Most tests lay out a small tree and call the functions
 * directly; the last goes through the command table, as a caller outside this module would.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <future>

#include "account/backup_crypto.h"
#include "account/memory_backup_collect.h"
#include "app/commands.h"
#include "memory_collect_fixture.h"
#include "platform/paths.h"
#include "shell/dispatcher.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using testing::sha256_hex;

class MemoryCollectTest : public testing::MemoryCollectFixture {};

// The expected order has three parts: the named workspace files in a fixed order that is not
// alphabetical (USER before TOOLS), then the memory folder by path, then the agents' sessions by
// path. Files are created in another order, so the listing cannot lean on creation order.
TEST_F(MemoryCollectTest, BackupSetTakesTheRightFilesInAStableOrder) {
    put("workspace/TOOLS.md", "tools");
    put("workspace/MEMORY.md", "memory");
    put("workspace/USER.md", "user");
    put("workspace/other.md", "not one of the six");
    put("workspace/memory/zeta.md", "z");
    put("workspace/memory/2024/notes.md", "n");
    put("workspace/memory/alpha.md", "a");
    put("workspace/memory/notes.MD", "upper-case extension");
    put("workspace/memory/.md", "no extension");
    put("workspace/memory/readme.txt", "other extension");
    put("agents/zed/sessions/s.jsonl", "z");
    put("agents/main/sessions/b.json", "b");
    put("agents/main/sessions/a.jsonl", "a");
    put("agents/main/sessions/deep/c.json", "c");
    put("agents/main/sessions/log.txt", "other extension");
    put("agents/main/notes.json", "not under sessions");
    put("agents/plain-file.json", "a file directly in agents");
    put("agents/nosessions/x.json", "no sessions folder");
    // Links are neither followed nor taken.
    put("../outside/secret.md", "outside");
    // (A system that makes no links here, as Wine, lists the same.)
    std::error_code no_links;
    // The error_code overloads report a failure instead of throwing, and the result is ignored
    // because the expected list is the same with or without the links.
    fs::create_directory_symlink(home() / "outside", memory_root() / "workspace/memory/linked", no_links);
    fs::create_symlink(home() / "outside/secret.md", memory_root() / "workspace/memory/link.md", no_links);
    fs::create_symlink(home() / "outside/secret.md", memory_root() / "workspace/SOUL.md", no_links);

    EXPECT_EQ(rel_paths(), (std::vector<std::string>{
                               "workspace/MEMORY.md",
                               "workspace/USER.md",
                               "workspace/TOOLS.md",
                               "workspace/memory/2024/notes.md",
                               "workspace/memory/alpha.md",
                               "workspace/memory/zeta.md",
                               "agents/main/sessions/a.jsonl",
                               "agents/main/sessions/b.json",
                               "agents/main/sessions/deep/c.json",
                               "agents/zed/sessions/s.jsonl",
                           }));
    // 3 workspace files, 3 notes and 4 session files make 10, the same set as listed above.
    auto count = check_local_memory_files();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 10u);
}

// The three readable files hold 5 + 3 + 2 = 10 bytes. Limits equal to the set, 3 files and 10
// bytes, let it through, and one less of either refuses it. A zero does not refuse the set: {0, 9,
// 0} gets past the count and fails on the bytes. Under {0, 0, 64}, nonce and tag take 28 bytes and
// leave 36 for the archive, too few for three entries.
TEST_F(MemoryCollectTest, ASetItsRestoreWouldRefuseIsRefusedBeforeAnythingIsWritten) {
    put("workspace/MEMORY.md", "12345");
    put("workspace/memory/a.md", "123");
    put("agents/main/sessions/s.jsonl", "12");
    fs::create_directories(memory_root() / "workspace/SOUL.md");  // unreadable: not an archive entry
    struct Case {
        BackupCaps caps;
        std::string error;  // empty: the collection succeeds
    } cases[] = {
        {{3, 10, 0}, ""},
        {{2, 0, 0}, "Too many memory files to back up: 3 (a restore takes at most 2)"},
        {{0, 9, 0}, "Memory files too large to back up: 10 bytes (a restore takes at most 9)"},
        {{0, 0, 64}, "Encrypted backup too large: "},
    };
    for (const auto& c : cases) {
        // The first case succeeds and leaves a sealed file behind; without this removal the later
        // checks that no such file exists would find it.
        fs::remove_all(panel_temp());
        auto r = collect_memory_files("k", std::nullopt, c.caps);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, "ready");
            continue;
        }
        ASSERT_FALSE(r) << c.error;
        // A prefix is compared because the third message goes on with a size that depends on how
        // well the archive compresses.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_FALSE(fs::exists(panel_temp() / "kestrun-memory-backup.enc")) << c.error;
    }

    // Without caps of the caller's, the restore's settings hold.
    platform::set_env("KESTRUN_MEMORY_RESTORE_MAX_ENTRIES", "2");
    auto by_setting = collect_memory_files("k", std::nullopt);
    // Reset before the assertion below, since an ASSERT that fails returns at once and would skip
    // it.
    platform::set_env("KESTRUN_MEMORY_RESTORE_MAX_ENTRIES", "");
    ASSERT_FALSE(by_setting);
    EXPECT_EQ(by_setting.error(), "Too many memory files to back up: 3 (a restore takes at most 2)");
}

// Dots within a name are fine, as in "v1..v2 diff.jsonl" or "wait....md", but a part that is
// exactly ".." is refused even when the last part would be taken.
TEST(BackupSetName, MatchesWhatABackupTakes) {
    struct Case {
        std::vector<std::string> parts;
        bool taken;
    } cases[] = {
        {{"workspace", "MEMORY.md"}, true},
        {{"workspace", "TOOLS.md"}, true},
        {{"workspace", "other.md"}, false},
        {{"workspace", "memory", "meeting 10:30.md"}, true},
        {{"workspace", "memory", "2024", "wait....md"}, true},
        {{"workspace", "memory", "notes.MD"}, false},
        {{"workspace", "memory", ".md"}, false},
        {{"agents", "main", "sessions", "v1..v2 diff.jsonl"}, true},
        {{"agents", "main", "sessions", "deep", "s.json"}, true},
        {{"agents", "main", "sessions", "log.txt"}, false},
        {{"agents", "main", "notes.json"}, false},
        {{"drumvale.json"}, false},
        {{"credentials", "whatsapp", "creds.json"}, false},
        {{"agents", "main", "agent", "auth-profiles.json"}, false},
        {{"workspace", "memory", "..", "x.md"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_backup_set_name(c.parts), c.taken) << fmt::format("{}", fmt::join(c.parts, "/"));
    }
}

TEST_F(MemoryCollectTest, ContentHashCoversPathsAndBytesInOrderWhateverTheCreationOrder) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"workspace/MEMORY.md", "m"},           {"workspace/memory/a.md", "aa"}, {"workspace/memory/b.md", "bbb"},
        {"workspace/memory/c/d.md", "dddd"},    {"agents/a/sessions/1.jsonl", "1"},
        {"agents/b/sessions/2.json", "22"},
    };
    // The files above stand in the order the listing must give, so joining them here yields the
    // exact input of the hash.
    std::string concatenated;
    for (const auto& [rel, data] : files) concatenated += rel + data;

    std::string first_hash;
    for (bool reversed : {false, true}) {
        // Starts from an empty tree, so that the second pass really creates the files in reverse
        // rather than overwriting them in place.
        fs::remove_all(memory_root());
        if (reversed) {
            for (auto it = files.rbegin(); it != files.rend(); ++it) put(it->first, it->second);
        } else {
            for (const auto& [rel, data] : files) put(rel, data);
        }
        auto entries = list_memory_files();
        ASSERT_TRUE(entries);
        const auto digest = content_hash(*entries);
        EXPECT_EQ(digest.hash, sha256_hex(concatenated));
        EXPECT_EQ(digest.total_size, 13u);
        if (first_hash.empty()) first_hash = digest.hash;
        EXPECT_EQ(digest.hash, first_hash);
    }

    // Moving a byte to the next file keeps the concatenated bytes but changes the hash.
    put("workspace/memory/a.md", "a");
    // The contents joined without paths stay "aabbb" and the total stays 13 bytes. The path of
    // b.md now falls after one "a" instead of two, and that alone changes the hash.
    put("workspace/memory/b.md", "abbb");
    EXPECT_NE(content_hash(*list_memory_files()).hash, first_hash);
}

TEST_F(MemoryCollectTest, EmptyWhenThereIsNothingToBackUp) {
    // First there is no memory root at all, then one holding nothing but a file the backup does
    // not take; both are a success with status "empty", not an error.
    for (bool with_root : {false, true}) {
        if (with_root) put("workspace/notes.txt", "not taken");
        auto r = collect_memory_files("0x01", std::nullopt);
        ASSERT_TRUE(r) << r.error();
        // Comparing the dumped text pins the order of the fields as well as their values.
        EXPECT_EQ(collect_result_json(*r).dump(),
                  R"({"encrypted_path":"","content_hash":"","file_count":0,"total_size":0,"status":"empty"})");
        EXPECT_FALSE(fs::exists(panel_temp() / "kestrun-memory-backup.enc"));
    }
}

TEST_F(MemoryCollectTest, CommandsAnswerThroughTheTable) {
    put("workspace/MEMORY.md", "x");
    Dispatcher dispatcher(command_table());
    auto run = [&](std::string name, json args) {
        std::promise<std::pair<bool, std::string>> done;
        Call c;
        c.name = std::move(name);
        c.args = std::move(args);
        // The reply writes to a promise local to run, captured by reference; waiting on the future
        // keeps run from returning before the answer is in. A command that never replied would
        // hang the test here.
        c.reply = ReplyChannel([&](bool ok, std::string t) { done.set_value({ok, t}); });
        dispatcher.dispatch(std::move(c));
        return done.get_future().get();
    };
    EXPECT_EQ(run("check_local_memory_files", json::object()), std::make_pair(true, std::string("1")));
    // A null lastHash means there is no earlier backup to compare with, so the files are sealed.
    auto [ok, text] = run("collect_memory_files", {{"walletKey", "k"}, {"lastHash", nullptr}});
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(json::parse(text)["status"], "ready");
    // A missing argument comes back as a failed reply that names it, not as an exception out of
    // dispatch.
    auto missing = run("collect_memory_files", {{"lastHash", "abc"}});
    EXPECT_FALSE(missing.first);
    EXPECT_NE(missing.second.find("walletKey"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::account

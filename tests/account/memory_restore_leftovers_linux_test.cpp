// A restore killed while an entry waits in its temporary file leaves that file behind; the
// next restore and the panel's start remove such files, and only those of writers that no
// longer run, in the folders a restore writes into.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "account/memory_backup_commands.h"
#include "account/memory_restore.h"
#include "archive_helpers.h"
#include "memory_restore_fixture.h"
#include "shell/command_table.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;
using testing::make_tar_gz;
using testing::RawEntry;

const std::vector<RawEntry> kEntries = {
    {"workspace/MEMORY.md", "memory"},
    {"workspace/memory/2024/notes.md", "notes"},
    {"agents/a1/sessions/s.jsonl", "session"},
};

class RestoreLeftoversTest : public testing::MemoryRestoreFixture {
protected:
    // Runs the restore in a child process that ends while `entry` waits in its temporary
    // file, as a kill there would; answers the child's id, a writer that no longer runs.
    pid_t kill_restore_at(const std::string& archive, const std::string& entry) {
        const pid_t child = fork();
        if (child == 0) {
            (void)restore(archive, {}, [&](std::string_view name) -> Status {
                if (name == entry) _exit(0);
                return {};
            });
            _exit(1);
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restore never wrote " << entry;
        return child;
    }

    // The files below `dir` whose names hold ".tmp-", as relative names.
    static std::vector<std::string> temporaries(const fs::path& dir) {
        auto all = tree(dir);
        std::erase_if(all, [](const std::string& name) { return name.find(".tmp-") == std::string::npos; });
        return all;
    }
};

TEST_F(RestoreLeftoversTest, TheNextRestoreAndTheStartRemoveAKilledRestoresTemporaryFile) {
    struct Case {
        const char* killed_at;  // the entry waiting in its temporary file
        const char* sweep;      // "the next restore" or "the start"
        bool linked_workspace;  // the user keeps the workspace elsewhere and links it in
    };
    const Case cases[] = {
        {"workspace/MEMORY.md", "the next restore", false},
        {"workspace/memory/2024/notes.md", "the start", false},
        {"agents/a1/sessions/s.jsonl", "the next restore", false},
        {"workspace/MEMORY.md", "the start", true},
        {"workspace/memory/2024/notes.md", "the next restore", true},
        {"agents/a1/sessions/s.jsonl", "the start", true},
    };
    const auto archive = make_tar_gz(kEntries);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("killed at {}, swept by {}, workspace linked: {}", c.killed_at, c.sweep,
                                 c.linked_workspace));
        std::error_code ec;
        fs::remove_all(memory_root(), ec);
        fs::remove_all(home() / "elsewhere", ec);
        fs::remove_all(outside(), ec);
        fs::create_directories(memory_root());
        const auto workspace = c.linked_workspace ? home() / "elsewhere" : memory_root() / "workspace";
        fs::create_directories(workspace);
        if (c.linked_workspace) fs::create_directory_symlink(workspace, memory_root() / "workspace");

        const pid_t dead = kill_restore_at(archive, c.killed_at);
        const auto litter = [&] {
            auto all = temporaries(workspace);
            for (const auto& name : temporaries(memory_root() / "agents")) all.push_back("agents/" + name);
            return all;
        };
        const auto left = litter();
        ASSERT_EQ(left.size(), 1u) << "the kill leaves its temporary file";
        EXPECT_NE(left[0].find(fmt::format(".tmp-{}-", dead)), std::string::npos) << left[0];

        // What stays: files of writers that still run, names that are not a temporary's,
        // a folder of that name, and leftovers outside the restore's folders or behind a
        // link below the workspace.
        const auto notes = workspace / "memory/2024";
        const std::vector<fs::path> kept = {
            notes / fmt::format(".notes.md.tmp-{}-AbC123", getpid()),
            notes / fmt::format(".notes.md.tmp-{}-AbC123", getppid()),
            notes / ".notes.md.tmp-x1-AbC123",
            notes / fmt::format("notes.md.tmp-{}-AbC123", dead),
            notes / fmt::format(".notes.md.tmp-{}-AbC12", dead),
            notes / fmt::format(".notes.md.tmp-{}-AbC12!", dead),
            notes / fmt::format(".tmp-{}-AbC123", dead),
            memory_root() / fmt::format("credentials/.creds.json.tmp-{}-AbC123", dead),
            outside() / fmt::format(".x.md.tmp-{}-AbC123", dead),
        };
        for (const auto& path : kept) write_text(path, "kept");
        const auto folder = notes / fmt::format(".old.md.tmp-{}-AbC123", dead);
        fs::create_directories(folder);
        fs::create_directory_symlink(outside(), workspace / "memory/linked");

        if (std::string(c.sweep) == "the start") {
            CommandTable table;
            register_memory_backup_commands(table);
            run_start_tasks(table);
        } else {
            auto restored = restore(archive);
            ASSERT_TRUE(restored) << restored.error();
            for (const auto& entry : kEntries) EXPECT_EQ(slurp(memory_root() / entry.name), entry.data) << entry.name;
        }

        const auto after = litter();
        EXPECT_EQ(std::ranges::find(after, left[0]), after.end()) << "still there: " << left[0];
        EXPECT_EQ(after.size(), 8u);  // the seven kept files below the workspace and the folder
        for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::is_directory(folder));
    }
}

}  // namespace
}  // namespace kestrun::account

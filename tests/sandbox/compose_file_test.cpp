/*
 * Checks where write_compose_file() finds or makes the folder with docker-compose.yml, and which
 * folders the container's configuration and workspace resolve to. Each test lays out folders under
 * the scratch root, sets the environment variables and compares the path that comes back. The
 * search result is a folder, not the file in it. Environment variables and the current folder
 * belong to the whole process, so the tests put them back for those that follow.
 */
#include <unistd.h>

#include "config/container_dir.h"
#include "sandbox/docker/compose_file.h"
#include "support/test_env.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;

class ComposeFileTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        unsetenv("DRUMVALE_WORKSPACE_DIR");
    }
    void TearDown() override {
        unsetenv("DRUMVALE_CORE_PATH");
        unsetenv("DRUMVALE_WORKSPACE_DIR");
        ScratchEnv::TearDown();
    }
    // Makes a folder that the search accepts and returns it. The content hardly matters, since the
    // tests compare only the folder found.
    fs::path core_with_compose(const std::string& name) {
        testing::write_text(root / name / "docker-compose.yml", "services: {}\n");
        return root / name;
    }
    // Where the template is written when no candidate has a compose file.
    fs::path fallback() const { return home() / ".drumvale/docker"; }
};

TEST_F(ComposeFileTest, TheTemplatePublishesBothPortsOnLoopbackOnly) {
    // The size and the line count pin the template as a whole, so any edit to it has to change
    // these numbers too.
    EXPECT_EQ(kComposeTemplate.size(), 836u);
    EXPECT_EQ(std::count(kComposeTemplate.begin(), kComposeTemplate.end(), '\n'), 28);
    EXPECT_TRUE(kComposeTemplate.ends_with("        \"18789\",\n      ]\n"));
    EXPECT_NE(kComposeTemplate.find("      - \"127.0.0.1:${DRUMVALE_GATEWAY_PORT:-18789}:18789\"\n"), std::string::npos);
    EXPECT_NE(kComposeTemplate.find("      - \"127.0.0.1:${DRUMVALE_BRIDGE_PORT:-18790}:18790\"\n"), std::string::npos);
    EXPECT_NE(kComposeTemplate.find("\"${DRUMVALE_GATEWAY_BIND:-lan}\""), std::string::npos);
}

TEST_F(ComposeFileTest, CoreDirectorySearchTakesTheFirstResolvedCandidateWithAComposeFile) {
    const auto named = core_with_compose("named-core");
    // The scratch home is root/home, so this is the candidate in the home folder that the last
    // three cases fall through to.
    core_with_compose("home/pellmoor-core");
    fs::create_directory_symlink(named, root / "link-to-core");
    struct Case {
        const char* name;
        std::optional<std::string> core_path;
        fs::path expected;
    };
    const Case cases[] = {
        {"DRUMVALE_CORE_PATH wins, links resolved", (root / "link-to-core").string(), fs::canonical(named)},
        {"a folder without the file is passed over", root.string(), fs::canonical(home() / "pellmoor-core")},
        {"a path that does not exist is passed over", (root / "missing").string(),
         fs::canonical(home() / "pellmoor-core")},
        {"unset", std::nullopt, fs::canonical(home() / "pellmoor-core")},
    };
    // The root itself holds no compose file, only its subfolders do, so naming it must not stop
    // the search.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.core_path) setenv("DRUMVALE_CORE_PATH", c.core_path->c_str(), 1);
        else unsetenv("DRUMVALE_CORE_PATH");
        EXPECT_EQ(write_compose_file(), c.expected);
    }
    // A search that succeeds must not leave a template behind.
    EXPECT_FALSE(fs::exists(fallback()));
}

TEST_F(ComposeFileTest, TheStartingFolderIsNeverACandidate) {
    // A compose file next to wherever the panel was started, and two levels up.
    core_with_compose("start/pellmoor-core");
    // From start the two folders are ./pellmoor-core and ../pellmoor-core; from start/a/b they are
    // two and three levels up. A search relative to the current folder would find one of them.
    core_with_compose("pellmoor-core");
    fs::create_directories(root / "start/a/b");
    const auto before = fs::current_path();
    fs::current_path(root / "start");
    auto from_start = write_compose_file();
    fs::current_path(root / "start/a/b");
    auto from_deeper = write_compose_file();
    // Restored before the expectations, so the results are collected first and compared
    // afterwards.
    fs::current_path(before);
    EXPECT_EQ(from_start, fallback());
    EXPECT_EQ(from_deeper, fallback());
}

TEST_F(ComposeFileTest, TheFallbackTemplateIsWrittenOnceAndEditsSurvive) {
    ASSERT_EQ(write_compose_file(), fallback());
    EXPECT_EQ(testing::slurp(fallback() / "docker-compose.yml"), kComposeTemplate);
    EXPECT_EQ(write_compose_file(), fallback());
    EXPECT_EQ(testing::slurp(fallback() / "docker-compose.yml"), kComposeTemplate);

    // The second call above cannot tell a kept file from one rewritten with the same text; an
    // edited file can.
    testing::write_text(fallback() / "docker-compose.yml", "services:\n  edited: {}\n");
    EXPECT_EQ(write_compose_file(), fallback());
    EXPECT_EQ(testing::slurp(fallback() / "docker-compose.yml"), "services:\n  edited: {}\n");
}

TEST_F(ComposeFileTest, AFallbackThatCannotBeMadeIsAWriteFailure) {
    // A plain file where the folder should be makes creating the path fail with ENOTDIR, which is
    // 20 on Linux.
    testing::write_text(home() / ".drumvale", "a file, not a folder");
    EXPECT_EQ(write_compose_file(),
              std::unexpected(std::string("Failed to write docker-compose.yml: Not a directory (os error 20)")));
}

// The workspace follows the configuration folder unless it is set itself: /srv/dv alone gives
// /srv/dv/workspace, while /data/ws is taken as it stands.
TEST_F(ComposeFileTest, ConfigurationAndWorkspaceFolders) {
    struct Case {
        const char* name;
        const char* config;     // nullptr: unset
        const char* workspace;  // nullptr: unset
        std::string expected_config;
        std::string expected_workspace;
    };
    const std::string h = home().string();
    const Case cases[] = {
        {"defaults", nullptr, nullptr, h + "/.drumvale", h + "/.drumvale/workspace"},
        {"config set", "/srv/dv", nullptr, "/srv/dv", "/srv/dv/workspace"},
        {"workspace outside the config", "/srv/dv", "/data/ws", "/srv/dv", "/data/ws"},
        {"empty values count as unset", "", "", h + "/.drumvale", h + "/.drumvale/workspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set or cleared in each case, so nothing carries over from the case
        // before. An empty string is really set here, unlike nullptr.
        for (auto [name, value] : {std::pair{"DRUMVALE_CONFIG_DIR", c.config}, {"DRUMVALE_WORKSPACE_DIR", c.workspace}}) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        EXPECT_EQ(config::container_config_dir(), fs::path(c.expected_config));
        EXPECT_EQ(config::container_workspace_dir(), fs::path(c.expected_workspace));
    }
    // This fixture's TearDown does not clear this one.
    unsetenv("DRUMVALE_CONFIG_DIR");
}

}  // namespace
}  // namespace kestrun::sandbox

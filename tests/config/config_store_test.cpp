#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "config/config_store.h"
#include "config_fixture.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

class ConfigStoreTest : public ConfigTest {
protected:
    fs::path file() const { return root / "files/panel.json"; }

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs `body` in a child process whose files may grow to `limit` bytes; answers the
    // wait status.
    static int in_child_with_file_limit(rlim_t limit, bool ignore_signal, const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0) {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
            if (ignore_signal) signal(SIGXFSZ, SIG_IGN);
            rlimit small{limit, limit};
            setrlimit(RLIMIT_FSIZE, &small);
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST_F(ConfigStoreTest, ConcurrentUpdates_LoseNothing) {
    constexpr int kThreads = 8, kRounds = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto done = ConfigStore::update<json>(file(), [&](json& doc) -> Result<Change> {
                    doc["total"] = doc.value("total", 0) + 1;
                    auto& by = doc["by"];
                    if (!by.is_object()) by = json::object();
                    by[std::to_string(t)] = by.value(std::to_string(t), 0) + 1;
                    return Change::Write;
                });
                ASSERT_TRUE(done) << done.error();
            }
        });
    }
    for (auto& w : writers) w.join();
    auto doc = json::parse(slurp(file()));
    EXPECT_EQ(doc["total"], kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc["by"][std::to_string(t)], kRounds);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"panel.json"});
}

TEST_F(ConfigStoreTest, WriterKilledMidWrite_LeavesTheOldFileWhole) {
    const std::string old_text = "{\n  \"keep\": true\n}";
    write_text(file(), old_text);
    const json large = {{"blob", std::string(64 * 1024, 'x')}};

    // The file-size limit kills the writer with SIGXFSZ in the middle of its write.
    const int status = in_child_with_file_limit(4096, false, [&] {
        (void)ConfigStore::store<json>(file(), large);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(slurp(file()), old_text);

    // The next writer works on the whole old file.
    ASSERT_TRUE(ConfigStore::update<json>(file(), [](json& doc) -> Result<Change> {
        doc["more"] = 1;
        return Change::Write;
    }));
    EXPECT_EQ(json::parse(slurp(file())), (json{{"keep", true}, {"more", 1}}));
}

TEST_F(ConfigStoreTest, FailedWrite_IsReportedAndLeavesNoTemporaryFile) {
    const std::string old_text = "{\"keep\": true}";
    write_text(file(), old_text);
    const int status = in_child_with_file_limit(4096, true, [&] {
        auto done = ConfigStore::store<json>(file(), json{{"blob", std::string(64 * 1024, 'x')}});
        if (done) return 1;
        return done.error() == "Failed to write config file: File too large" ? 0 : 2;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(file()), old_text);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"panel.json"});
}

TEST_F(ConfigStoreTest, UnusableFile_FailKeepsItStartFreshReplacesIt) {
    write_text(file(), "{ broken");
    bool ran = false;
    auto modify = [&](json& doc) -> Result<Change> {
        ran = true;
        doc["fresh"] = true;
        return Change::Write;
    };
    auto kept = ConfigStore::update<json>(file(), modify);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().starts_with("Failed to parse config: ")) << kept.error();
    EXPECT_FALSE(ran);
    EXPECT_EQ(slurp(file()), "{ broken");

    StoreOptions<json> lenient;
    lenient.if_unreadable = IfUnreadable::StartFresh;
    ASSERT_TRUE(ConfigStore::update<json>(file(), modify, lenient));
    EXPECT_EQ(slurp(file()), "{\n  \"fresh\": true\n}");
}

TEST_F(ConfigStoreTest, KeepAndErrors_WriteNothing) {
    auto keep = [](json&) -> Result<Change> { return Change::Keep; };
    ASSERT_TRUE(ConfigStore::update<json>(file(), keep));
    EXPECT_FALSE(fs::exists(file()));

    write_text(file(), "{}");
    const auto before = inode(file());
    ASSERT_TRUE(ConfigStore::update<json>(file(), keep));
    auto refused = ConfigStore::update<json>(file(), [](json& doc) -> Result<Change> {
        doc["x"] = 1;
        return fail("Nope: {}");
    });
    EXPECT_EQ(refused, fail("Nope: {}"));
    EXPECT_EQ(inode(file()), before);
    EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(ConfigStoreTest, FilesArePrivateAndLinksAreFollowed) {
    ASSERT_TRUE(ConfigStore::store<json>(file(), json{{"a", 1}}));
    EXPECT_EQ(mode(file()), 0600u);

    const fs::path real = root / "elsewhere/real.json";
    write_text(real, "{\"a\": 1}");
    fs::permissions(real, fs::perms(0644));
    fs::remove(file());
    fs::create_symlink(real, file());
    ASSERT_TRUE(ConfigStore::update<json>(file(), [](json& doc) -> Result<Change> {
        doc["b"] = 2;
        return Change::Write;
    }));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(json::parse(slurp(real)), (json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(mode(real), 0600u);
}

TEST_F(ConfigStoreTest, OtherFiles_ChooseTheirValueKindTextsAndForm) {
    StoreOptions<ordered_json> options;
    options.fresh = ordered_json::array();
    options.texts.parse = "Failed to parse employees: {}";
    options.serialise = [](const ordered_json& v) -> Result<std::string> { return v.dump() + "\n"; };
    ASSERT_TRUE(ConfigStore::update<ordered_json>(file(), [](ordered_json& list) -> Result<Change> {
        list.push_back({{"zeta", 1}, {"alpha", 2}});
        return Change::Write;
    }, options));
    EXPECT_EQ(slurp(file()), "[{\"zeta\":1,\"alpha\":2}]\n");
    EXPECT_EQ(ConfigStore::load<ordered_json>(file(), options).value().dump(), "[{\"zeta\":1,\"alpha\":2}]");

    write_text(file(), "[");
    auto bad = ConfigStore::load<ordered_json>(file(), options);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse employees: ")) << bad.error();

    fs::remove(file());
    EXPECT_EQ(ConfigStore::load<ordered_json>(file(), options).value(), ordered_json::array());
}

TEST_F(ConfigStoreTest, TextsThatAreNotUtf8_AreNotSerialised) {
    auto done = ConfigStore::store<json>(file(), json{{"bad", std::string("\xff")}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Failed to serialize config: text is not valid UTF-8");
    EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace kestrun::config

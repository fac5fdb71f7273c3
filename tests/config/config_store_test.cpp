/*
 * Exercises ConfigStore on real files: updates by many threads and by two processes, writers that
 * die or fail halfway, unusable files, links, permissions, leftover temporary files and the write
 * lock. An update reads the file, hands the document to a callback and writes only if that answers
 * Change::Write; Change::Keep or an error leaves the disk alone. Tests judge the outcome by the
 * file's text, its inode or mode, and the names left in its folder. Where a writer has to die or
 * live in another process, the test forks, and CrossProcessWriters_LoseNothing also starts this
 * same test program again to run CrossProcessWriter.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/config_store.h"
#include "config_fixture.h"
#include "platform/file_lock.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

// Adds a file apart from the gateway configuration, so that the store is tested on its own,
// without the commands and their rules.
class ConfigStoreTest : public ConfigTest {
protected:
    fs::path file() const { return root / "files/panel.json"; }

    // Sorted names in the folder of file(), so that a stray temporary or backup file makes a
    // comparison fail. The lock file is skipped because it remains after each write by design.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            const auto name = e.path().filename().string();
            if (name != ".panel.json.lock") names.push_back(name);  // the write lock stays
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs `body` in a child process whose files may grow to `limit` bytes; answers the
    // wait status.
    static int in_child_with_file_limit(rlim_t limit, bool ignore_signal, const std::function<int()>& body) {
        // The limits and the signal setting last for the life of a process, so they are applied in
        // a forked child and the test process keeps its own.
        const pid_t pid = fork();
        if (pid == 0) {
            rlimit none{0, 0};
            // SIGXFSZ ends a process with a core dump by default; a core size of zero keeps the
            // expected death from leaving one.
            setrlimit(RLIMIT_CORE, &none);
            // With the signal ignored, a write past the limit returns EFBIG instead of killing the
            // process, which turns a crash test into an error test.
            if (ignore_signal) signal(SIGXFSZ, SIG_IGN);
            rlimit small{limit, limit};
            setrlimit(RLIMIT_FSIZE, &small);
            // Leaves without exit handlers or destructors, which belong to the test process and
            // must not run a second time in the child.
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST_F(ConfigStoreTest, ConcurrentUpdates_LoseNothing) {
    // 8 threads with 40 rounds each must bring the total to 320. Two updates that read the same
    // old value would make it smaller.
    constexpr int kThreads = 8, kRounds = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto done = ConfigStore::update<json>(file(), [&](json& doc) -> Result<Change> {
                    // The missing file of the first round counts as zero. Reading and adding
                    // inside the callback is what makes this correct, as the store holds the write
                    // lock around it.
                    doc["total"] = doc.value("total", 0) + 1;
                    auto& by = doc["by"];
                    if (!by.is_object()) by = json::object();
                    by[std::to_string(t)] = by.value(std::to_string(t), 0) + 1;
                    return Change::Write;
                });
                // A failed ASSERT returns only from this thread's lambda; the other writers go on
                // and are still joined.
                ASSERT_TRUE(done) << done.error();
            }
        });
    }
    for (auto& w : writers) w.join();
    auto doc = json::parse(slurp(file()));
    EXPECT_EQ(doc["total"], kThreads * kRounds);
    // The separate counts show whose updates went missing if the total is wrong.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc["by"][std::to_string(t)], kRounds);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"panel.json"});
}

TEST_F(ConfigStoreTest, WriterKilledMidWrite_LeavesTheOldFileWhole) {
    const std::string old_text = "{\n  \"keep\": true\n}";
    write_text(file(), old_text);
    // 64 KiB against a limit of 4096 bytes: the write passes the limit partway, after some of the
    // text may already be on disk.
    const json large = {{"blob", std::string(64 * 1024, 'x')}};

    // The file-size limit kills the writer with SIGXFSZ in the middle of its write.
    const int status = in_child_with_file_limit(4096, false, [&] {
        (void)ConfigStore::store<json>(file(), large);
        // Reached only if the signal did not come; the normal exit then fails the WIFSIGNALED
        // check below.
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
    // The dead writer could not clean up after itself, so its temporary file has to be removed by
    // this later update.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"panel.json"}) << "the killed writer's file is gone";
}

TEST_F(ConfigStoreTest, FailedWrite_IsReportedAndLeavesNoTemporaryFile) {
    const std::string old_text = "{\"keep\": true}";
    write_text(file(), old_text);
    const int status = in_child_with_file_limit(4096, true, [&] {
        auto done = ConfigStore::store<json>(file(), json{{"blob", std::string(64 * 1024, 'x')}});
        // The child can report only through its exit status: 0 for the expected error, 1 for a
        // store that succeeded, 2 for some other error text.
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
    // Sets a flag as well as the document, so that the test can tell a callback that never ran
    // from one whose change was dropped.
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

    // StartFresh gives the callback an empty document in place of the broken text, so the written
    // file holds "fresh" and nothing else.
    StoreOptions<json> lenient;
    lenient.if_unreadable = IfUnreadable::StartFresh;
    ASSERT_TRUE(ConfigStore::update<json>(file(), modify, lenient));
    EXPECT_EQ(slurp(file()), "{\n  \"fresh\": true\n}");
}

TEST_F(ConfigStoreTest, KeepAndErrors_WriteNothing) {
    auto keep = [](json&) -> Result<Change> { return Change::Keep; };
    ASSERT_TRUE(ConfigStore::update<json>(file(), keep));
    // Keep on a missing file must not create it, not even as an empty object.
    EXPECT_FALSE(fs::exists(file()));

    write_text(file(), "{}");
    const auto before = inode(file());
    ASSERT_TRUE(ConfigStore::update<json>(file(), keep));
    auto refused = ConfigStore::update<json>(file(), [](json& doc) -> Result<Change> {
        // The document is changed before the error is returned; the change must be dropped with
        // it. The braces in the message must come back as they stand and not be taken for a format
        // placeholder.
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
    // Starts the link's target readable by others, so that the 0600 checked at the end can only
    // come from the update.
    fs::permissions(real, fs::perms(0644));
    // A symlink cannot be created where a file exists, so the stored one goes first; its folder
    // stays.
    fs::remove(file());
    fs::create_symlink(real, file());
    ASSERT_TRUE(ConfigStore::update<json>(file(), [](json& doc) -> Result<Change> {
        doc["b"] = 2;
        return Change::Write;
    }));
    // Replacing the file at the link's own path would turn the link into a plain file and leave
    // the real one stale. The update has to replace the target instead.
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(json::parse(slurp(real)), (json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(mode(real), 0600u);
}

TEST_F(ConfigStoreTest, OtherFiles_ChooseTheirValueKindTextsAndForm) {
    // ordered_json keeps members in the order of insertion, so "zeta" stays ahead of "alpha";
    // plain json would sort them.
    StoreOptions<ordered_json> options;
    // The fresh value stands in for a missing file, both for update, which appends to this array,
    // and for load at the end of the test.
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
    // The byte 0xff occurs in no valid UTF-8 text, so the string cannot be written as JSON.
    auto done = ConfigStore::store<json>(file(), json{{"bad", std::string("\xff")}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Failed to serialize config: text is not valid UTF-8");
    EXPECT_FALSE(fs::exists(file()));
}

// A process id that no process has any more: a child that has ended and been reaped.
pid_t ended_process() {
    // The wait matters: a child that has ended but was not reaped still occupies its process id
    // and could be taken for a running one.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(ConfigStoreTest, TemporaryFiles_CarryTheWritersIdAndThoseOfEndedWritersAreSwept) {
    write_text(file(), "{}");
    {
        // Begun but not completed, so the temporary file exists only while this block lasts. It is
        // missing from the expected list further down, which shows that dropping the object
        // removes it.
        auto replacement = platform::FileReplacement::begin(file());
        ASSERT_TRUE(replacement);
        const std::regex ours(fmt::format(R"(\.panel\.json\.tmp-{}-[A-Za-z0-9]{{6}})", getpid()));
        auto names = folder_entries();
        // One name is the temporary file and the other panel.json; the leading dot sorts the
        // temporary one first.
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(std::regex_match(names[0], ours)) << names[0];
    }

    const pid_t ended = ended_process();
    // The process that started this test serves as a writer that is still alive.
    const pid_t running = getppid();
    // Both belong to ended writers of this file, one for the file itself and one for its backup.
    // The update below has a backup set, so its sweep covers both names.
    const std::vector<std::string> swept = {
        fmt::format(".panel.json.tmp-{}-AbC123", ended),
        fmt::format(".panel.json.bak.tmp-{}-XyZ789", ended),
    };
    const std::vector<std::string> kept = {
        fmt::format(".panel.json.tmp-{}-Qwe456", running),  // a writer still at work
        fmt::format(".panel.json.tmp-{}-Rty789", getpid()),  // this process's own
        ".panel.json.tmp-AbCdEf",                          // no writer's id in it
        fmt::format(".other.json.tmp-{}-AbC123", ended),    // another file's
    };
    for (const auto& name : swept) write_text(file().parent_path() / name, std::string(4096, 'x'));
    for (const auto& name : kept) write_text(file().parent_path() / name, "x");
    // The name fits the pattern of an ended writer exactly, so only the kind of entry can save it.
    fs::create_directory(file().parent_path() / fmt::format(".panel.json.tmp-{}-Dir123", ended));

    StoreOptions<json> options;
    options.backup = file().parent_path() / "panel.json.bak";
    ASSERT_TRUE(ConfigStore::update<json>(file(), [](json& doc) -> Result<Change> {
        doc["a"] = 1;
        return Change::Write;
    }, options));

    std::vector<std::string> expected = kept;
    expected.push_back(fmt::format(".panel.json.tmp-{}-Dir123", ended));  // not a file: left alone
    expected.push_back("panel.json");
    expected.push_back("panel.json.bak");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(), expected);
}

TEST_F(ConfigStoreTest, WriteLock_IsHeldAcrossProcessesDuringUpdatesAndOnRequest) {
    const auto lock_file = file().parent_path() / ".panel.json.lock";
    // The answer has two layers: the outer result fails if the lock file cannot be used, and the
    // optional inside is empty if somebody holds the lock. A lock won here is released again on
    // return, so asking does not disturb the next check.
    auto free_now = [&] {
        // A lock file opened anew is what another process would hold.
        auto other = platform::FileLock::try_acquire(lock_file);
        return other && other->has_value();
    };
    ASSERT_TRUE(ConfigStore::update<json>(file(), [&](json& doc) -> Result<Change> {
        EXPECT_FALSE(free_now()) << "held while the file is read, changed and written";
        doc["a"] = 1;
        return Change::Write;
    }));
    EXPECT_TRUE(free_now());
    {
        // The lock lives as long as the returned object, so the end of this block has to free it.
        auto held = ConfigStore::lock(file());
        ASSERT_TRUE(held) << held.error();
        EXPECT_FALSE(free_now());
    }
    EXPECT_TRUE(free_now());

    // The gateway configuration's, for the gateway's own writers.
    auto held = lock_gateway_config();
    ASSERT_TRUE(held) << held.error();
    // The name of the lock file is part of the agreement between processes: a dot, the
    // configuration's file name, then ".lock".
    auto other = platform::FileLock::try_acquire(state() / ".drumvale.json.lock");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());
}

// The half of CrossProcessWriters_LoseNothing that runs in each of its two processes.
constexpr int kWritesPerProcess = 25;
// Passed to the new process as its test filter, so it has to match the suite and name of the test
// below.
constexpr std::string_view kChildTest = "ConfigStoreTest.CrossProcessWriter";

// Writes 25 values from 25 threads at once. In an ordinary run the three variables are unset and
// it skips itself; CrossProcessWriters_LoseNothing sets them.
TEST_F(ConfigStoreTest, CrossProcessWriter) {
    const char* state_dir = std::getenv("KESTRUN_TEST_WRITER_STATE");
    const char* tag = std::getenv("KESTRUN_TEST_WRITER_TAG");
    const char* start_fd = std::getenv("KESTRUN_TEST_WRITER_START");
    if (!state_dir || !tag || !start_fd) GTEST_SKIP() << "runs inside CrossProcessWriters_LoseNothing";
    // Both writers have to use the parent's state folder, because the parent reads the result
    // there.
    setenv("DRUMVALE_STATE_DIR", state_dir, 1);
    // Both processes wait for the parent to close the start pipe.
    char byte = 0;
    // No byte is ever sent. The read blocks while a write end of the pipe is open and returns 0
    // once the last one is closed, which lets both processes go at the same moment.
    while (read(std::atoi(start_fd), &byte, 1) > 0) {
    }
    std::vector<std::thread> writers;
    // Sized before the threads start, so that each fills its own slot and no lock is needed.
    std::vector<std::pair<bool, std::string>> answers(kWritesPerProcess);
    for (int i = 0; i < kWritesPerProcess; ++i) {
        writers.emplace_back([&, i] {
            // The path has a single dot, so "writes.first-3" sets the key "first-3" in the object
            // "writes". Tag and number together make each key unique across both processes.
            answers[i] = call("set_config_value", {{"path", fmt::format("writes.{}-{}", tag, i)}, {"value", i}});
        });
    }
    for (auto& w : writers) w.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, std::make_pair(true, std::string("null")));
}

TEST_F(ConfigStoreTest, CrossProcessWriters_LoseNothing) {
    fs::create_directories(state());
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (const char* tag : {"first", "second"}) {
        const pid_t pid = fork();
        if (pid == 0) {
            // A write end left open in a child would keep the pipe from ever reaching its end, and
            // the writers would wait for good.
            close(start[1]);
            setenv("KESTRUN_TEST_WRITER_STATE", state().c_str(), 1);
            setenv("KESTRUN_TEST_WRITER_TAG", tag, 1);
            // The descriptor's number stays valid in the new program, since pipe() does not mark
            // its ends to be closed on exec.
            setenv("KESTRUN_TEST_WRITER_START", std::to_string(start[0]).c_str(), 1);
            const std::string filter = "--gtest_filter=" + std::string(kChildTest);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            // Runs the same binary from the start. Threads in a process that was only forked would
            // share the parent's state as copied, while this gives each writer a process of its
            // own.
            execl("/proc/self/exe", "test_config", filter.c_str(), static_cast<char*>(nullptr));
            // Reached only if the exec failed; the parent sees 127 and reports the writer.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);  // both start writing now
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << ": " << status;
    }
    const auto writes = json::parse(slurp(config())).at("writes");
    // Two writers with 25 distinct keys each make 50; a lost update would leave fewer, although
    // each command answered success.
    EXPECT_EQ(writes.size(), 2u * kWritesPerProcess) << writes.dump();
}

}  // namespace
}  // namespace kestrun::config

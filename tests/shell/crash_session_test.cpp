/*
 * Tests saving, loading and clearing the crash session, both as commands and as direct calls. With
 * a working credential store the commands are run through the dispatcher and must round-trip the
 * secret. Stub stores that block until released show that each call gives up after its bound while
 * its work still reaches the store in order. A last fixture points the session bus at nothing and
 * checks that commands fail without leaking the secret into answers or files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "app/commands.h"
#include "platform/paths.h"
#include "shell/crash_session.h"
#include "shell/dispatcher.h"
#include "support/keyring_env.h"

namespace kestrun::shell {
namespace {

using testing::write_text;
namespace fs = std::filesystem;

// Runs a registered command as the dispatcher would and blocks until its reply arrives, on
// whichever thread that happens. The answer is the success flag and the reply text parsed as JSON.
std::pair<bool, json> call(const std::string& name, json args = json::object()) {
    const auto* spec = command_table().find(name);
    EXPECT_NE(spec, nullptr) << name;
    std::promise<std::pair<bool, std::string>> answer;
    Call c;
    c.name = name;
    c.args = std::move(args);
    c.reply = ReplyChannel([&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
    run_command(*spec, c);
    auto [ok, text] = answer.get_future().get();
    return {ok, json::parse(text)};
}

class CrashSessionTest : public testing::KeyringEnv {};

TEST_F(CrashSessionTest, CommandsRoundTripThroughTheCredentialStore) {
    // Nothing stored is a success with null, not an error.
    EXPECT_EQ(call("load_crash_session"), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(call("save_crash_session", {{"data", "a1b2c3"}}), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(call("load_crash_session"), std::make_pair(true, json("a1b2c3")));
    EXPECT_EQ(call("save_crash_session", {{"data", "d4e5f6"}}), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(call("load_crash_session"), std::make_pair(true, json("d4e5f6"))) << "a save replaces the secret";
    EXPECT_EQ(call("clear_crash_session"), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(call("load_crash_session"), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(call("clear_crash_session"), std::make_pair(true, json(nullptr))) << "clearing nothing is fine";
}

TEST_F(CrashSessionTest, SaveDeletesTheLegacySessionFile) {
    ASSERT_TRUE(platform::user_temp_dir());
    const auto legacy = panel_temp() / "kestrun-session.dat";
    write_text(legacy, "old");
    ASSERT_TRUE(save_crash_session("x"));
    EXPECT_FALSE(fs::exists(legacy));
}

// A keyring that does not answer (locked behind a prompt, a hung daemon) must not hold
// the window for D-Bus's 25 seconds: each command answers an error once its bound has
// passed, and the calls still reach the store in the order they were made.
TEST(CrashSessionBound, AStoreThatDoesNotAnswerIsAnErrorAfterTheBound) {
    using namespace std::chrono_literals;
    // One gate for all three stubs: each waits on the shared future, so none can finish before
    // set_value().
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> reached;
    // The stubs run while the test thread goes on, so the list is written under the mutex. They
    // also outlast the calls that started them, which is why the mutex and the list must live
    // until the last stub has finished.
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        reached.push_back(std::move(what));
    };
    CrashSessionCalls stuck;
    // Three bounds of 20 ms add up to about 60 ms, far below the 30 seconds allowed further down,
    // so a slow machine does not fail the test.
    stuck.bound = 20ms;
    stuck.store.load = [&, released]() -> Result<std::optional<std::string>> {
        released.wait();
        note("load");
        return std::optional<std::string>("late");
    };
    stuck.store.save = [&, released](const std::string& data) -> Status {
        released.wait();
        note("save " + data);
        return {};
    };
    stuck.store.clear = [&, released]() -> Status {
        released.wait();
        note("clear");
        return {};
    };

    const auto started = std::chrono::steady_clock::now();
    auto loaded = load_crash_session(stuck);
    auto saved = save_crash_session("secret-hex", stuck);
    auto cleared = clear_crash_session(stuck);
    // Without the bounds the calls would wait until the store is released below: any finite
    // time, however loaded the machine, shows the bounds held.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "three bounded waits, not the store's time";
    const std::string late = "the credential store did not answer within 20 ms";
    // Each command puts its own prefix before the shared timeout text.
    EXPECT_EQ(loaded, Result<std::optional<std::string>>(fail("Failed to read from credential store: " + late)));
    EXPECT_EQ(saved, Status(fail("Failed to save to credential store: " + late)));
    EXPECT_EQ(cleared, Status(fail("Failed to clear credential: " + late)));

    // Once the store answers, the calls land in order before a later one.
    release.set_value();
    // The copy keeps the same stubs and gate. Only the bound grows, so that this load waits for
    // the earlier calls to finish instead of timing out as well.
    CrashSessionCalls answering = stuck;
    answering.bound = 60s;
    EXPECT_EQ(load_crash_session(answering), Result<std::optional<std::string>>(std::optional<std::string>("late")));
    std::lock_guard lock(mutex);
    // A timeout ends the caller's wait but does not cancel the work: the save that answered an
    // error still reached the store. The second "load" is the one from the copy.
    EXPECT_EQ(reached, (std::vector<std::string>{"load", "save secret-hex", "clear", "load"}));
}

TEST(CrashSessionBound, TheBoundIsASetting) {
    using namespace std::chrono_literals;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CrashSessionCalls stuck;  // bound 0: the setting's
    stuck.store.clear = [released]() -> Status {
        released.wait();
        return {};
    };
    // The value is in milliseconds and returns in the expected text as "30 ms". It is unset right
    // after the call, so that later tests in this process do not inherit it.
    setenv("KESTRUN_CREDENTIAL_CALL_TIMEOUT_MS", "30", 1);
    auto cleared = clear_crash_session(stuck);
    unsetenv("KESTRUN_CREDENTIAL_CALL_TIMEOUT_MS");
    // Lets the blocked stub finish. It holds its own copy of the future and uses no other local of
    // this test.
    release.set_value();
    EXPECT_EQ(cleared, Status(fail("Failed to clear credential: the credential store did not answer within 30 ms")));
}

// No Secret Service on the bus the test points at: every command fails with its text,
// and nothing falls back to a file.
class CrashSessionWithoutStore : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        // A connection already cached in this process would not follow the new address, so the
        // test is skipped then. The skip returns from SetUp() before the address is changed.
        if (testing::secret_service_connection_cached()) GTEST_SKIP() << "needs a process without a Secret Service";
        // Nothing is created at this path in the scratch folder, so there is no socket to connect
        // to.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    }
};

TEST_F(CrashSessionWithoutStore, CommandsFailWithTheirTextsAndTheLegacyFileStillGoes) {
    ASSERT_TRUE(platform::user_temp_dir());
    const auto legacy = panel_temp() / "kestrun-session.dat";
    write_text(legacy, "old");
    for (auto [name, args] : {std::pair<std::string, json>{"load_crash_session", json::object()},
                              {"save_crash_session", {{"data", "secret-hex"}}},
                              {"clear_crash_session", json::object()}}) {
        auto [ok, answer] = call(name, args);
        EXPECT_FALSE(ok) << name;
        ASSERT_TRUE(answer.is_string()) << name;
        EXPECT_TRUE(answer.get<std::string>().starts_with("Failed to create keyring entry: ")) << answer;
        // The error must not repeat the data it was asked to save.
        EXPECT_EQ(answer.get<std::string>().find("secret-hex"), std::string::npos);
    }
    // The old file is gone although no command succeeded, so its removal does not depend on the
    // store.
    EXPECT_FALSE(fs::exists(legacy));
    // Searches every regular file below the scratch root, so a fallback that wrote the secret
    // under any name there would be found.
    for (const auto& f : fs::recursive_directory_iterator(root)) {
        if (f.is_regular_file()) {
            EXPECT_EQ(testing::slurp(f.path()).find("secret-hex"), std::string::npos) << f.path();
        }
    }
}

}  // namespace
}  // namespace kestrun::shell

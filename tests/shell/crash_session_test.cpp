#include <gtest/gtest.h>

#include <future>

#include "platform/paths.h"
#include "shell/crash_session.h"
#include "shell/dispatcher.h"
#include "support/keyring_env.h"

namespace kestrun::shell {
namespace {

using testing::write_text;
namespace fs = std::filesystem;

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

// No Secret Service on the bus the test points at: every command fails with its text,
// and nothing falls back to a file.
class CrashSessionWithoutStore : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        if (testing::secret_service_connection_cached()) GTEST_SKIP() << "needs a process without a Secret Service";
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
        EXPECT_EQ(answer.get<std::string>().find("secret-hex"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(legacy));
    for (const auto& f : fs::recursive_directory_iterator(root)) {
        if (f.is_regular_file()) {
            EXPECT_EQ(testing::slurp(f.path()).find("secret-hex"), std::string::npos) << f.path();
        }
    }
}

}  // namespace
}  // namespace kestrun::shell

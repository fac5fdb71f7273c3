#include <gtest/gtest.h>

#include "channels_fixture.h"
#include "config/channels/accounts.h"
#include "config/channels/listing.h"
#include "config/state_dir.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

class ChannelAccountFilesTest : public ChannelsTest {};

TEST_F(ChannelAccountFilesTest, SetChannelEnabledWritesTheAccountsOwnFlag) {
    struct Case {
        const char* channels;
        const char* channel;
        const char* account;
        bool enabled;
        const char* expected;  // the channel entry afterwards, or the error
    } cases[] = {
        {R"({"telegram":{"accounts":[{"id":"a"},{"id":"b","enabled":false}]}})", "telegram", "b", true,
         R"({"accounts":[{"id":"a"},{"enabled":true,"id":"b"}]})"},
        {R"({"telegram":{"accounts":{"work":{"name":"W"}}}})", "telegram", "work", false,
         R"({"accounts":{"work":{"enabled":false,"name":"W"}}})"},
        {R"({"telegram":{"botToken":"x","enabled":true}})", "telegram", "default", false,
         R"({"accounts":{"default":{"enabled":false}},"botToken":"x","enabled":true})"},
        {R"({"slack":{"enabled":true,"accounts":{}}})", "slack", "default", false,
         R"({"accounts":{"default":{"enabled":false}},"enabled":true})"},
        {R"({"telegram":{"accounts":[{"id":"a"}]}})", "telegram", "b", false, "Account not found: b"},
        {R"({"telegram":{"accounts":[{"name":"x"}]}})", "telegram", "account-0", false, "Account not found: account-0"},
        {R"({"telegram":{"accounts":[]}})", "telegram", "default", false, "Account not found: default"},
        {R"({"telegram":{"botToken":"x"}})", "telegram", "other", false, "Account not found: other"},
        {R"({"telegram":{"enabled":false}})", "telegram", "default", true, "Account not found: default"},
        {R"({"telegram":{"token":"x","accounts":"junk"}})", "telegram", "default", true, "Account not found: default"},
        {R"({"telegram":"off"})", "telegram", "default", true, "Channel not found: telegram"},
        {R"({})", "discord", "a", true, "Channel not found: discord"},
    };
    for (const auto& c : cases) {
        write_text(config(), std::string(R"({"channels":)") + c.channels + "}");
        const auto before = inode(config());
        auto done = set_channel_enabled(c.channel, c.account, c.enabled);
        const auto after = json::parse(slurp(config()));
        if (done) {
            EXPECT_EQ(after["channels"][c.channel].dump(), c.expected) << c.channels;
        } else {
            EXPECT_EQ(done.error(), c.expected) << c.channels;
            EXPECT_EQ(inode(config()), before) << "written: " << c.channels;
        }
    }
    fs::remove(config());
    EXPECT_EQ(set_channel_enabled("telegram", "a", true).error(), "Channel not found: telegram");
    EXPECT_FALSE(fs::exists(config()));
    write_text(config(), "[1");
    EXPECT_TRUE(set_channel_enabled("telegram", "a", true).error().starts_with("Failed to parse config: "));
}

TEST_F(ChannelAccountFilesTest, TheDisabledDefaultAccountStaysListedAsDisabled) {
    write_text(config(), R"({"channels":{"telegram":{"botToken":"x"}}})");
    ASSERT_TRUE(set_channel_enabled("telegram", "default", false));
    auto listed = list_configured_channels();
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)[0].accounts.size(), 1u);
    EXPECT_EQ((*listed)[0].accounts[0].id, "default");
    EXPECT_FALSE((*listed)[0].accounts[0].enabled);
    EXPECT_TRUE(fs::exists(config_backup_path(config())));
}

TEST_F(ChannelAccountFilesTest, ClearCredentialsUnderTheStateFolderNeverThroughALink) {
    const auto moved = root / "elsewhere";
    setenv("DRUMVALE_STATE_DIR", moved.c_str(), 1);
    const auto creds = moved / "credentials";
    write_text(creds / "telegram/default/session.json", "{}");
    write_text(creds / "telegram/work/a/b.json", "{}");
    write_text(home() / ".drumvale/credentials/telegram/default/keep.json", "{}");

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(clear_channel_credentials("telegram", std::nullopt));
    ASSERT_TRUE(clear_channel_credentials("telegram", "work"));
    ASSERT_TRUE(clear_channel_credentials("telegram", "none"));
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(creds / "telegram/default"));
    EXPECT_FALSE(fs::exists(creds / "telegram/work"));
    EXPECT_TRUE(fs::exists(home() / ".drumvale/credentials/telegram/default/keep.json"));
    EXPECT_NE(err.find("[Channel] Cleared credentials: " + (creds / "telegram/default").string() + "\n"), std::string::npos);
    EXPECT_NE(err.find("[Channel] No credentials to clear: " + (creds / "telegram/none").string() + "\n"),
              std::string::npos);

    // A link in the account's place goes as a link; its target stays.
    const auto outside = root / "outside";
    write_text(outside / "precious.txt", "x");
    fs::create_directories(creds / "slack");
    fs::create_directory_symlink(outside, creds / "slack/default");
    ASSERT_TRUE(clear_channel_credentials("slack", std::nullopt));
    EXPECT_FALSE(fs::exists(fs::symlink_status(creds / "slack/default")));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));

    // A link on the way is refused.
    fs::create_directory_symlink(outside, creds / "discord");
    fs::create_directories(outside / "default");
    auto refused = clear_channel_credentials("discord", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Failed to clear credentials: " + (creds / "discord").string() + " is a symbolic link");
    EXPECT_TRUE(fs::exists(outside / "default"));

    // Refused ids delete nothing.
    write_text(creds / "telegram/x/keep", "");
    for (const char* bad : {".", "..", "x/..", "../telegram"}) {
        EXPECT_FALSE(clear_channel_credentials("telegram", std::string(bad))) << bad;
    }
    EXPECT_EQ(clear_channel_credentials("zz", std::nullopt).error(), "Unsupported channel: zz");
    EXPECT_TRUE(fs::exists(creds / "telegram/x/keep"));
}

}  // namespace
}  // namespace kestrun::config

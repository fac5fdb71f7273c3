/*
 * Exercises the reading and saving of three texts kept under `.drumvale` in the test's home
 * folder. Each saved text is treated as opaque: it comes back byte for byte, whether or not it is
 * JSON. A missing file is a successful read that holds null, while a failed write or undecodable
 * content is an error with its own prefix.
 */
#include <gtest/gtest.h>

#include "gateway/message_records.h"
#include "gateway_fixture.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;

class MessageRecordsTest : public testing::GatewayTest {};

TEST_F(MessageRecordsTest, SavesFailUntilTheFolderExistsAndReadsAnswerNullForMissingFiles) {
    auto saved = save_active_msg_meta("{}");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to write active msg meta: ")) << saved.error();
    EXPECT_TRUE(save_forwarded_subagent_runs("x").error().starts_with("write forwarded: "));
    EXPECT_FALSE(fs::exists(home() / ".drumvale"));  // nothing creates the folder

    // The dereference opens the result, whose value is itself optional: the read succeeded and
    // there was no file.
    EXPECT_EQ(*read_active_msg_meta(), std::nullopt);
    EXPECT_EQ(*read_forwarded_subagent_runs(), std::nullopt);
    EXPECT_EQ(*read_subagent_runs(), std::nullopt);
    clear_active_msg_meta();  // no file: still fine
}

TEST_F(MessageRecordsTest, TextsRoundTripByteForByte) {
    fs::create_directories(home() / ".drumvale");
    const std::string meta = R"({"msgId":"m1","fromDeviceId":"d","sessionKey":"main","startedAt":1700000000000})";
    ASSERT_TRUE(save_active_msg_meta(meta));
    EXPECT_EQ(slurp(home() / ".drumvale/.panel-active-msg.json"), meta);
    EXPECT_EQ(*read_active_msg_meta(), meta);
    clear_active_msg_meta();
    EXPECT_EQ(*read_active_msg_meta(), std::nullopt);
    ASSERT_TRUE(save_active_msg_meta(""));
    EXPECT_EQ(*read_active_msg_meta(), std::string());  // empty text, not null

    // Not JSON, yet accepted, so neither saving nor reading parses the text.
    const std::string runs = "not json at all \xe4\xb8\xad\n";
    ASSERT_TRUE(save_forwarded_subagent_runs(runs));
    EXPECT_EQ(*read_forwarded_subagent_runs(), runs);

    write_text(home() / ".drumvale/subagents/runs.json", R"({"runs":[]})");
    EXPECT_EQ(*read_subagent_runs(), R"({"runs":[]})");
    // The byte 0xff never occurs in valid UTF-8, so the file exists but its read ends in an error,
    // not in null.
    write_text(home() / ".drumvale/subagents/runs.json", "\xff");
    EXPECT_TRUE(read_subagent_runs().error().starts_with("read runs.json: "));
}

}  // namespace
}  // namespace kestrun::gateway

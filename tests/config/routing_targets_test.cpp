/*
 * Checks that a targets list, given as JSON text, and a sender's device id are stored together
 * under channels.kestrun of the gateway configuration. The first test goes through the command
 * call and then calls update_kestrun_targets directly to see when the file is replaced. The second
 * feeds it bad input and unusable configurations, and expects an error each time.
 */
#include <gtest/gtest.h>

#include "config/routing_targets.h"
#include "config_fixture.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

class RoutingTargetsTest : public ConfigTest {};

TEST_F(RoutingTargetsTest, UpdateKestrunTargets_StoresBothMembersOnceAndOnlyOnChange) {
    // Elements are not checked for shape: the bare 7 is stored as given and counted, hence "2
    // devices" in the line on standard error.
    const std::string targets = R"([{"deviceId": "phone-1", "publicKey": ""}, 7])";
    ::testing::internal::CaptureStderr();
    auto answer = call("update_kestrun_targets", {{"targets", targets}, {"senderDeviceId", "desk-9"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Gateway] Kestrun targets updated: 2 devices, sender=desk-9\n");
    EXPECT_EQ(answer, std::make_pair(true, std::string("null")));

    auto doc = json::parse(slurp(config()));
    EXPECT_EQ(doc["channels"]["kestrun"],
              (json{{"senderDeviceId", "desk-9"}, {"targets", json::parse(targets)}}));
    // The fixture starts without a configuration, so the first write has no earlier content to
    // back up.
    EXPECT_FALSE(fs::exists(state() / "drumvale.json.bak"));

    const auto written = inode(config());
    ASSERT_TRUE(update_kestrun_targets(targets, "desk-9"));
    EXPECT_EQ(inode(config()), written) << "unchanged values are not written again";
    ASSERT_TRUE(update_kestrun_targets("[]", "desk-9"));
    EXPECT_EQ(json::parse(slurp(config()))["channels"]["kestrun"]["targets"], json::array());
}

TEST_F(RoutingTargetsTest, UpdateKestrunTargets_ReportsBadInputAndFailedWrites) {
    // The existing targets show that refused input leaves the file's bytes alone.
    write_text(config(), R"({"channels": {"kestrun": {"targets": [1]}}})");
    EXPECT_EQ(update_kestrun_targets("{}", "d"), fail("targets must be a JSON array"));
    auto invalid = update_kestrun_targets("[", "d");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("Invalid targets JSON: ")) << invalid.error();
    EXPECT_EQ(slurp(config()), R"({"channels": {"kestrun": {"targets": [1]}}})");

    // A text in place of the channels object cannot hold members, so the error names kestrun, the
    // step that could not be reached.
    write_text(config(), R"({"channels": "off"})");
    EXPECT_EQ(update_kestrun_targets("[]", "d"), fail("Cannot navigate to: kestrun"));
    write_text(config(), "{");
    auto unparsable = update_kestrun_targets("[]", "d");
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().starts_with("Failed to parse config: ")) << unparsable.error();
    EXPECT_EQ(slurp(config()), "{");
}

}  // namespace
}  // namespace kestrun::config

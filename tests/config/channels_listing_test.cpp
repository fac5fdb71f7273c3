/*
 * Tests the channel listing from its two sources, the configuration document and the gateway's
 * status output, and the login status read from the configuration. The first tests feed documents
 * straight to the two parsers. The fixture tests then write a configuration file, install the fake
 * gateway and switch its behaviour, to show when the live listing takes the gateway's answer and
 * when it falls back to the configuration. Many expectations compare dumped text, so member order
 * counts as well as values.
 */
#include <gtest/gtest.h>

#include <string>

#include "channels_fixture.h"
#include "config/channels/listing.h"

namespace kestrun::config {
namespace {

using testing::write_text;

// The listing as compact JSON, without the catalogue channels that have no accounts and
// were not in the configuration (so the cases stay short).
std::string brief(const std::vector<ChannelInfo>& channels, size_t configured) {
    // The ordered type keeps members in the order they are written, so the expected strings can
    // pin it.
    ordered_json out = ordered_json::array();
    // Relies on configured channels standing at the front of the listing. The second bound keeps a
    // listing that is too short from being read past its end, so the comparison fails instead.
    for (size_t i = 0; i < configured && i < channels.size(); ++i) out.push_back(channels[i]);
    return out.dump();
}

// A list of accounts is taken as it stands, even when empty, and an entry without an id is named
// after its position in the original list: the 7 at index 1 is skipped as data but still yields
// account-1, and the next becomes account-2. With an accounts object, members that are not objects
// are dropped. If that leaves none, or accounts is no container, a single "default" account
// appears when a token key is present or enabled is exactly true.
TEST(ChannelsFromConfig, AccountsOfBothLayoutsAndTheDefaultAccountRules) {
    struct Case {
        // The telegram entry as JSON text rather than an object, so that a row can also be a bare
        // string. A token key counts by its presence: {"token":null} still gives configured true.
        const char* entry;
        const char* accounts;  // the accounts as answered
    } cases[] = {
        {R"({"accounts":[{"id":"a","name":"A","enabled":false},7,{"name":"third"}]})",
         R"([{"id":"a","name":"A","enabled":false,"configured":true,"linked":false,"connected":false},)"
         R"({"id":"account-1","name":null,"enabled":true,"configured":true,"linked":false,"connected":false},)"
         R"({"id":"account-2","name":"third","enabled":true,"configured":true,"linked":false,"connected":false}])"},
        {R"({"accounts":[],"botToken":"x"})", "[]"},
        {R"({"accounts":{"work":{"name":"W","enabled":false},"home":{},"junk":5}})",
         R"([{"id":"home","name":null,"enabled":true,"configured":true,"linked":false,"connected":false},)"
         R"({"id":"work","name":"W","enabled":false,"configured":true,"linked":false,"connected":false}])"},
        {R"({"accounts":{"junk":5},"token":"t","name":"Bot"})",
         R"([{"id":"default","name":"Bot","enabled":true,"configured":true,"linked":false,"connected":false}])"},
        {R"({"accounts":"nonsense","appToken":1,"enabled":false})",
         R"([{"id":"default","name":null,"enabled":false,"configured":true,"linked":false,"connected":false}])"},
        {R"({"token":null})",
         R"([{"id":"default","name":null,"enabled":true,"configured":true,"linked":false,"connected":false}])"},
        {R"({"enabled":true})",
         R"([{"id":"default","name":null,"enabled":true,"configured":false,"linked":false,"connected":false}])"},
        {R"({"enabled":false})", "[]"},
        {R"({"enabled":"yes"})", "[]"},
        {R"("not an object")", "[]"},
    };
    for (const auto& c : cases) {
        // The entry is spliced in as the value of the telegram key, so each row has to be one
        // complete JSON value.
        const auto config = json::parse(std::string(R"({"channels":{"telegram":)") + c.entry + "}}");
        const auto channels = channels_from_config(config);
        // Telegram is in the catalogue, so configuring it moves no other channel and adds none:
        // the total stays at 11.
        ASSERT_EQ(channels.size(), 11u);
        EXPECT_EQ(ordered_json(channels[0].accounts).dump(), c.accounts) << c.entry;
    }
}

// Configured keys come out sorted, so kestrun precedes telegram although the document has them the
// other way round. The "defaults" key is settings, not a channel, and is left out. An id outside
// the catalogue uses itself as its label.
TEST(ChannelsFromConfig, ConfiguredKeysFirstThenTheRestOfTheCatalogue) {
    const auto config = json::parse(R"({"channels":{"telegram":{},"kestrun":{"enabled":true},"defaults":{"x":1}}})");
    const auto channels = channels_from_config(config);
    // Two configured channels plus the ten catalogue rows other than telegram make twelve.
    ASSERT_EQ(channels.size(), 12u);
    EXPECT_EQ(brief(channels, 2),
              R"([{"channel":"kestrun","label":"kestrun","accounts":[{"id":"default","name":null,"enabled":true,)"
              R"("configured":false,"linked":false,"connected":false}],"default_account":null},)"
              R"({"channel":"telegram","label":"Telegram","accounts":[],"default_account":null}])");
    std::vector<std::string> rest;
    for (size_t i = 2; i < channels.size(); ++i) rest.push_back(channels[i].channel);
    EXPECT_EQ(rest, (std::vector<std::string>{"whatsapp", "discord", "slack", "signal", "imessage", "msteams",
                                              "googlechat", "matrix", "line", "zalo"}));

    // Without an object under "channels" there is nothing to read, and the answer is the plain
    // catalogue rather than an error.
    for (const char* document : {"{}", "[]", R"({"channels":[1]})", "null"}) {
        const auto plain = channels_from_config(json::parse(document));
        ASSERT_EQ(plain.size(), 11u) << document;
        EXPECT_EQ(plain[0].channel, "telegram");
        EXPECT_EQ(plain[10].label, "Zalo");
    }
}

// Members of the wrong type read as if absent: the name 5 becomes null and enabled "yes" becomes
// false. A missing enabled is false here, whereas the configuration listing takes it as true.
// Entries without accountId are dropped, and a channel whose value is no list stays with no
// accounts.
TEST(ParseChannelsStatus, ReadsKnownMembersAndSkipsJunk) {
    const auto parsed = parse_channels_status(R"({
        "channelAccounts": {
            "telegram": [{"accountId": "main", "linked": true, "name": 5}, {"name": "no id"}, 3, null,
                         {"accountId": "b", "enabled": "yes", "configured": true, "connected": true, "name": "B"}],
            "kestrun": "not a list"
        },
        "channelDefaultAccountId": {"telegram": "main", "kestrun": 1},
        "other": true})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(ordered_json(*parsed).dump(),
              R"([{"channel":"kestrun","label":"kestrun","accounts":[],"default_account":null},)"
              R"({"channel":"telegram","label":"Telegram","accounts":[)"
              R"({"id":"main","name":null,"enabled":false,"configured":false,"linked":true,"connected":false},)"
              R"({"id":"b","name":"B","enabled":false,"configured":true,"linked":false,"connected":true}],)"
              R"("default_account":"main"}])");

    // Valid JSON without the known members is a success with no channels, which the live listing
    // must be able to tell from a failure.
    for (const char* other : {"[]", R"({"channelAccounts":[]})", "{}", "42"}) {
        auto empty = parse_channels_status(other);
        ASSERT_TRUE(empty) << other;
        EXPECT_TRUE(empty->empty()) << other;
    }
    // Text ahead of the JSON is not stripped. It makes the whole output an error, and the live
    // listing then falls back.
    auto broken = parse_channels_status("Warning: config reloaded\n{\"channelAccounts\":{}}");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse channels status: ")) << broken.error();
}

class ChannelListingTest : public ChannelsTest {};

TEST_F(ChannelListingTest, LiveListingAsksTheGatewayAndFallsBackSilently) {
    // Slack marks the configuration as the source: it leads that listing, while the fake gateway's
    // answer leads with telegram. The checks on element 0 below depend on this difference.
    write_text(config(), R"({"channels":{"slack":{"botToken":"x"}}})");
    const App app;
    // Not installed: the configuration.
    auto live = list_channels_live(app);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ((*live)[0].channel, "slack");

    install_gateway();
    live = list_channels_live(app);
    ASSERT_TRUE(live) << live.error();
    ASSERT_EQ(live->size(), 2u);  // only what the gateway lists
    EXPECT_EQ((*live)[0].channel, "telegram");
    EXPECT_TRUE((*live)[0].accounts[0].connected);
    EXPECT_EQ((*live)[0].default_account, "default");
    EXPECT_EQ(cli_runs().back(), json({"channels", "status", "--json"}));

    scenario({{"CLI_STDOUT_CHANNELS_STATUS", "{\"channelAccounts\":{}}"}});
    live = list_channels_live(app);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->empty());  // an empty answer of the gateway stands

    struct Fallback {
        json switches;
        // Seconds allowed for the gateway's listing. The hanging case gets 0.5 so the test does
        // not wait out the 30.
        double limit;
    } fallbacks[] = {
        {{{"CLI_STDOUT_CHANNELS_STATUS", "Warning: config reloaded\n{\"channelAccounts\":{}}"}}, 30},
        {{{"CLI_EXIT_CHANNELS_STATUS", 1}}, 30},
        {{{"CLI_HANG_CHANNELS_STATUS", 1}}, 0.5},
    };
    for (const auto& f : fallbacks) {
        set_gateway_cli_limits({.listing_seconds = f.limit});
        // Replaces the switches of the case before, so each row sees one kind of trouble: output
        // that is not pure JSON, a failing exit code, or no exit at all.
        scenario(f.switches);
        live = list_channels_live(app);
        ASSERT_TRUE(live) << f.switches;
        EXPECT_EQ((*live)[0].channel, "slack") << f.switches;
    }

    // The gateway failing and the configuration unreadable: the configuration's error.
    scenario({{"CLI_EXIT_CHANNELS_STATUS", 1}});
    // With both sources failing, the error reported is the configuration's, not the gateway's exit
    // code.
    write_text(config(), "{broken");
    live = list_channels_live(app);
    ASSERT_FALSE(live);
    EXPECT_TRUE(live.error().starts_with("Failed to parse config: ")) << live.error();
}

// Without an account id the first account is used, here "a", which is disabled. An unknown id such
// as "zz" is no error: the answer omits accountId and reports enabled false, as it does for a
// channel with no accounts.
TEST_F(ChannelListingTest, LoginStatusPicksTheAccountAndNeverReportsLinked) {
    write_text(config(), R"({"channels":{"telegram":{"accounts":[{"id":"a","enabled":false},{"id":"b"}]},"kestrun":{}}})");
    struct Case {
        const char* channel;
        std::optional<std::string> account;
        std::string expected;
    } cases[] = {
        {"telegram", std::nullopt, R"({"channel":"telegram","accountId":"a","linked":false,"connected":false,"enabled":false})"},
        {"telegram", "b", R"({"channel":"telegram","accountId":"b","linked":false,"connected":false,"enabled":true})"},
        {"telegram", "zz", R"({"channel":"telegram","linked":false,"connected":false,"enabled":false})"},
        {"kestrun", std::nullopt, R"({"channel":"kestrun","linked":false,"connected":false,"enabled":false})"},
        {"zalo", std::nullopt, R"({"channel":"zalo","linked":false,"connected":false,"enabled":false})"},
    };
    for (const auto& c : cases) {
        auto status = get_channel_login_status(c.channel, c.account);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->dump(), c.expected);
    }
    // zalo is answered without being configured because the catalogue has it; an id in neither
    // place is an error.
    EXPECT_EQ(get_channel_login_status("nope", std::nullopt).error(), "Channel not found: nope");
}

}  // namespace
}  // namespace kestrun::config

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway/cli_logs.h"
#include "gateway/status_events.h"
#include "shell/secrets.h"
#include "support/recording_emitter.h"

namespace kestrun::gateway {
namespace {

TEST(GatewayStatusEvent, ExitCarriesCodeOrSignalAndTheLastLines) {
    platform::ExitStatus exited;
    exited.code = 1;
    EXPECT_EQ(gateway_exit_event(42, exited, false, {"a", "b"}).dump(),
              R"({"state":"exited","pid":42,"code":1,"signal":0,"lastLines":["a","b"]})");
    platform::ExitStatus killed;
    killed.signal = 15;
    EXPECT_EQ(gateway_exit_event(42, killed, true, {}).dump(),
              R"({"state":"stopped","pid":42,"code":null,"signal":15,"lastLines":[]})");
    EXPECT_EQ(gateway_started_event(7).dump(), R"({"state":"started","pid":7})");
}

TEST(GatewayStatusEvent, ReadyRestartAndGiveUpCarryTheirFigures) {
    struct Case {
        ordered_json payload;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {gateway_ready_event(7), R"({"state":"ready","pid":7})"},
             {gateway_restart_event(2, 3), R"({"state":"restarting","attempt":2,"limit":3})"},
             {gateway_gave_up_event(3, "Gateway exited (code 1)"),
              R"j({"state":"gave-up","attempts":3,"error":"Gateway exited (code 1)"})j"},
         }) {
        EXPECT_EQ(c.payload.dump(), c.text);
    }
    platform::ExitStatus exited;
    exited.code = 4;
    platform::ExitStatus killed;
    killed.signal = 9;
    EXPECT_EQ(exit_reason(exited), "Gateway exited (code 4)");
    EXPECT_EQ(exit_reason(killed), "Gateway exited (signal 9)");
}

// Each event sent is numbered one past the one before, last; the status sequence is the
// number of the last one sent.
TEST(GatewayStatusEvent, EventsAreNumberedInTheOrderTheyAreSent) {
    auto events = std::make_shared<RecordingEmitter>();
    const App app{events};
    const uint64_t before = gateway_status_sequence();
    emit_gateway_status(app, gateway_started_event(7));
    emit_gateway_status(app, gateway_ready_event(7));
    const auto texts = events->texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].second, fmt::format(R"({{"state":"started","pid":7,"seq":{}}})", before + 1));
    EXPECT_EQ(texts[1].second, fmt::format(R"({{"state":"ready","pid":7,"seq":{}}})", before + 2));
    EXPECT_EQ(texts[1].first, "gateway-status");
    EXPECT_EQ(gateway_status_sequence(), before + 2);
}

// A restart for the account is told to every page around the restart itself: "begun"
// before it, then "done" or "failed" with its error (masked), and it answers as it did.
TEST(GatewayStatusEvent, ARestartForTheAccountIsToldAroundIt) {
    const std::string token = "acct-token-91c3";
    ASSERT_TRUE(register_secret(token));
    struct Case {
        Result<std::string> outcome;
        json last;
    };
    for (const auto& c : std::vector<Case>{
             {std::string("Gateway starting..."), {{"state", "account-restart"}, {"phase", "done"}}},
             {std::unexpected("Failed with " + token),
              {{"state", "account-restart"}, {"phase", "failed"}, {"error", "Failed with ********"}}},
         }) {
        auto events = std::make_shared<RecordingEmitter>();
        const App app{events};
        size_t sent_before_restart = 99;
        const auto answer = restart_told_as_account_restart(app, [&] {
            sent_before_restart = events->events().size();
            return c.outcome;
        });
        EXPECT_EQ(answer, c.outcome);
        const auto sent = events->events();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent_before_restart, 1u);
        EXPECT_EQ(sent[0].first, "gateway-status");
        EXPECT_EQ(sent[0].second["state"], "account-restart");
        EXPECT_EQ(sent[0].second["phase"], "begun");
        auto last = sent[1].second;
        EXPECT_EQ(last["seq"], sent[0].second["seq"].get<uint64_t>() + 1);
        last.erase("seq");
        EXPECT_EQ(last, c.last);
    }
    unregister_secret(token);
}

// The exit's last lines are the gateway's own output: a registered secret in them, or in
// an error quoting it, reaches the page masked.
TEST(GatewayStatusEvent, SecretsInTheLastLinesAreMasked) {
    const std::string token = "chan-token-5e2b7d";
    ASSERT_TRUE(register_secret(token));
    auto events = std::make_shared<RecordingEmitter>();
    const App app{events};
    platform::ExitStatus exited;
    exited.code = 1;
    emit_gateway_status(app, gateway_exit_event(42, exited, false, {"invalid token " + token, "bye"}));
    emit_gateway_status(app, gateway_gave_up_event(3, "Gateway said " + token));
    unregister_secret(token);
    const auto sent = events->events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second["lastLines"], json({"invalid token ********", "bye"}));
    EXPECT_EQ(sent[1].second["error"], "Gateway said ********");
}

// A secret the gateway printed wrapped over two of its last lines, or %-encoded, is masked
// in each line it reaches; the lines stay as many as they were.
TEST(GatewayStatusEvent, ASecretWrappedOverTwoLastLinesOrEncodedIsMasked) {
    const std::string token = "chan+tok/9e4c2a";
    ASSERT_TRUE(register_secret(token));
    auto events = std::make_shared<RecordingEmitter>();
    platform::ExitStatus exited;
    exited.code = 1;
    emit_gateway_status(App{events}, gateway_exit_event(42, exited, false,
                                                        {"invalid token chan+tok", "/9e4c2a given", "url ?t=chan%2Btok%2f9e4c2a", "bye"}));
    unregister_secret(token);
    const auto sent = events->events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second["lastLines"], json({"invalid token ********", "******** given", "url ?t=********", "bye"}));
}

// An end whose lines are longer than an event may carry is told all the same, each text
// keeping its end after the cut's mark (masked before it is cut).
TEST(GatewayStatusEvent, AnEndLongerThanAnEventIsToldWithTheEndsOfItsTexts) {
    const std::string token = "chan-token-8f1c3a";
    ASSERT_TRUE(register_secret(token));
    auto events = std::make_shared<RecordingEmitter>();
    platform::ExitStatus exited;
    exited.code = 1;
    const std::string longest(kLongestEventBytes, 'a');
    emit_gateway_status(App{events}, gateway_exit_event(42, exited, false, {"start", longest + "refused " + token, "bye"}));
    unregister_secret(token);
    const auto sent = events->events();
    ASSERT_EQ(sent.size(), 1u);
    const auto& lines = sent[0].second["lastLines"];
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "start");
    const std::string masked_end = "refused " + std::string(kSecretMask);
    EXPECT_TRUE(lines[1] == std::string(kCutLineMark) + std::string(kLogLineKeptBytes - masked_end.size(), 'a') + masked_end);
    EXPECT_EQ(lines[2], "bye");
    EXPECT_EQ(sent[0].second["code"], 1);
}

TEST(GatewayStatusEvent, TailKeepsTheLastLinesWithoutTrailingBlanks) {
    struct Case {
        std::string text;
        int count;
        std::vector<std::string> lines;
    };
    for (const auto& c : std::vector<Case>{
             {"", 3, {}},
             {"one\ntwo\r\nthree\n\n", 2, {"two", "three"}},
             {"one\n\ntwo", 5, {"one", "", "two"}},
         }) {
        EXPECT_EQ(tail_lines(c.text, c.count), c.lines) << c.text;
    }
}

}  // namespace
}  // namespace kestrun::gateway

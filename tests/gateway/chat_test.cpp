/*
 * Runs the whole-reply and the streamed chat command against a fake gateway and checks three sides
 * of each call: the result returned, the requests the gateway recorded, and the events sent to the
 * interface. Most tests start the gateway with switches, or rewrite the scenario file between
 * calls, and then read back the records or the debug log. Two kinds of failure are kept apart
 * throughout: a command error, where no result exists, and a result whose success is false and
 * which carries the error text. Timings come from the fixture, and a test that needs a shorter
 * limit must set it before its call.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "gateway/chat.h"
#include "chat_fixture.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;
using namespace std::chrono_literals;

// A loopback port that nothing listens on (bound once, then released).
uint16_t unused_port() {
    // The address is zeroed, so the port asked for is 0 and the kernel picks a free one.
    // getsockname then reads back which one it chose, in network byte order, hence the ntohs at
    // the end.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

const std::string kMessages = R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])";

class ChatTest : public testing::ChatFixture {
protected:
    // Leaves the session key out, which the gateway sees as "main" in its session header.
    ChatCall call(uint16_t port, std::optional<std::string> token = std::nullopt) const {
        return {port, kMessages, std::move(token), std::nullopt};
    }
    // The events as "name|chunk|done|error" texts.
    std::vector<std::string> events() const {
        // Flattens each payload so that a whole stream compares as one list: a successful end
        // reads "gateway-stream-chunk||done|", a failed one has its error text after the last bar.
        // The message id is checked here, so each caller must stream as "m1". The error member has
        // to be present, if only as null, because it is read by index from a constant payload.
        std::vector<std::string> out;
        for (const auto& [name, payload] : emitter->events()) {
            EXPECT_EQ(payload.value("message_id", ""), "m1");
            out.push_back(name + "|" + payload.value("chunk", "") + "|" + (payload.value("done", false) ? "done" : "") + "|" +
                          (payload["error"].is_null() ? "" : payload["error"].get<std::string>()));
        }
        return out;
    }
};

// The first call passes neither token nor session key and the second passes both, so the two
// records show the defaults beside the given values.
TEST_F(ChatTest, WholeReplyWithHeadersAndBody) {
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}});
    auto plain = send_to_gateway(call(gw.port));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->to_json().dump(), R"({"success":true,"response":"Echo: hi","error":null})");

    const std::string token = "abcdefghij0123456789";
    auto with_token = send_to_gateway({gw.port, "[]", token, "agent:main:wallet-x"});
    ASSERT_TRUE(with_token) << with_token.error();

    // Records stand in the order of the calls: index 0 is the plain call, index 1 the one with the
    // token.
    const auto http = records("http");
    ASSERT_EQ(http.size(), 2u);
    EXPECT_FALSE(http[0]["headers"].contains("authorization"));
    EXPECT_EQ(http[0]["headers"]["x-drumvale-session-key"], "main");
    // The record is parsed into JSON that sorts its members by name, so "content" comes before
    // "role" here whatever order was sent.
    EXPECT_EQ(http[0]["body"].dump(),
              R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"auto","stream":false})");
    EXPECT_EQ(http[1]["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(http[1]["headers"]["x-drumvale-session-key"], "agent:main:wallet-x");
    EXPECT_EQ(http[1]["body"]["messages"], json::array());

    // The log may tell that a token exists and how long it is, 20 characters here, but the last
    // check makes sure that the token's own text never gets into it.
    const auto log = debug_log_text();
    EXPECT_NE(log.find("send_to_gateway called with port=" + std::to_string(gw.port) + ", session_key=main"), std::string::npos);
    EXPECT_NE(log.find("[Gateway] Token found: None"), std::string::npos);
    EXPECT_NE(log.find("[Gateway] Token found: Some(20)"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

// Sandbox services whose one gateway container publishes `port` on the host.
struct ContainerOnPort : SandboxServices {
    explicit ContainerOnPort(uint16_t port) : port(port) {}
    Result<std::vector<ContainerInfo>> list_gateway_containers() override {
        ContainerInfo container;
        container.name = "drumvale-gateway";
        container.status = "running";
        container.host_port = port;
        return std::vector<ContainerInfo>{container};
    }
    // The test needs the container list alone, so the machine reports a default status and cannot
    // be started.
    VmStatus vm_status() override { return {}; }
    Result<VmStatus> start_vm(std::optional<uint16_t>) override { return fail("no machine"); }
    void stop_vm() override {}
    uint16_t port;
};

// The stored token goes only to a port the panel knows as a gateway's; a port the page
// names otherwise gets only the token the caller passed.
TEST_F(ChatTest, StoredTokenGoesOnlyToKnownGatewayPorts) {
    fs::create_directories(home() / ".drumvale");
    write_text(home() / ".drumvale/drumvale.json", R"({"gateway":{"auth":{"token":"cfg-token"}}})");
    // Started without switching authentication off, unlike in the other tests, so a missing or
    // wrong token is answered with 401.
    auto gw = gateway();
    const std::string unauthorized =
        R"({"success":false,"response":null,"error":"Gateway returned 401 Unauthorized: {\"error\":{\"message\":\"Unauthorized: invalid gateway token\",\"type\":\"unauthorized\"}}"})";
    // The second case passes the very token that is stored: the same text is accepted on a foreign
    // port when the caller supplies it, so what counts is where the token came from. The last case
    // shows that a passed token wins over the stored one even on a known port, although it is
    // wrong.
    struct Case {
        const char* name;
        bool container_on_port;
        std::optional<std::string> passed;
        std::optional<std::string> authorization;  // the header the gateway saw
        bool success;
    } cases[] = {
        {"foreign port, stored token withheld", false, std::nullopt, std::nullopt, false},
        {"foreign port, the caller's own token", false, "cfg-token", "Bearer cfg-token", true},
        {"a gateway container's host port", true, std::nullopt, "Bearer cfg-token", true},
        {"a gateway container's port, a wrong token passed", true, "wrong", "Bearer wrong", false},
    };
    for (const auto& c : cases) {
        // Without sandbox services no container claims the port, which makes it a foreign one.
        set_sandbox_services(c.container_on_port ? std::make_shared<ContainerOnPort>(gw.port) : nullptr);
        // Drops the requests of the case before, so that the two counted below are this case's
        // own, one per command. The error code overload keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove(record(), ec);
        for (bool streamed : {false, true}) {
            auto result = streamed ? send_to_gateway_stream(app, call(gw.port, c.passed), "m1")
                                   : send_to_gateway(call(gw.port, c.passed));
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(result->success, c.success) << c.name;
            // The exact text is compared for the whole reply only; for the streamed command this
            // test looks at the success flag and the header sent.
            if (!c.success && !streamed) {
                EXPECT_EQ(result->to_json().dump(), unauthorized) << c.name;
            }
        }
        const auto http = records("http");
        ASSERT_EQ(http.size(), 2u) << c.name;
        for (const auto& r : http) {
            if (c.authorization) {
                EXPECT_EQ(r["headers"].value("authorization", ""), *c.authorization) << c.name;
            } else {
                EXPECT_FALSE(r["headers"].contains("authorization")) << c.name;
            }
        }
    }
    EXPECT_NE(debug_log_text().find(fmt::format(
                  "[Gateway] Port {} is not a known gateway port: the stored token is not sent", gw.port)),
              std::string::npos);
}

// Tells apart replies that can be read from those that cannot. A missing choices list is a failed
// result, while an empty list or a null content is a success with the text "No response". With
// several choices the first one answers, and an error object wins over choices beside it. An error
// object without a message is unreadable and fails the command itself.
TEST_F(ChatTest, RepliesOfEveryShape) {
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}});
    struct Case {
        std::string raw;
        bool command_ok;
        std::string expected;  // the SendResult, or the start of the command error
    } cases[] = {
        {"{}", true, R"({"success":false,"response":null,"error":"No choices in response"})"},
        {R"({"choices":[]})", true, R"({"success":true,"response":"No response","error":null})"},
        {R"({"choices":[{"message":{"content":null}}]})", true, R"({"success":true,"response":"No response","error":null})"},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", true,
         R"({"success":true,"response":"a","error":null})"},
        {R"({"error":{"message":"boom"},"choices":[{"message":{"content":"a"}}]})", true,
         R"({"success":false,"response":null,"error":"boom"})"},
        {R"({"error":{}})", false, "Failed to parse gateway response: missing field `message`"},
        {"not json", false, "Failed to parse gateway response: "},
    };
    for (const auto& c : cases) {
        // The gateway keeps running while its scenario changes, so each call gets the raw body
        // written just before it.
        write_text(scenario(), json{{"CHAT_RAW", c.raw}}.dump());
        auto result = send_to_gateway(call(gw.port));
        ASSERT_EQ(result.has_value(), c.command_ok) << c.raw;
        if (c.command_ok) {
            EXPECT_EQ(result->to_json().dump(), c.expected) << c.raw;
        } else {
            EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
        }
    }
}

// No gateway is started and port 1 is only a filler: getting the parse error rather than a
// connection error shows that the messages are read before anything is sent.
TEST_F(ChatTest, UnreadableMessagesSendNothing) {
    for (const auto& [messages, error] : std::vector<std::pair<std::string, std::string>>{
             {"[{\"role\":\"user\"}]", "Failed to parse messages: missing field `content`"},
             {"{\"role\":\"user\"}", "Failed to parse messages: invalid type: map, expected a sequence"},
             {"[{\"role\":1,\"content\":\"x\"}]", "Failed to parse messages: invalid type: integer `1`, expected a string"},
         }) {
        auto result = send_to_gateway({1, messages, std::nullopt, std::nullopt});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
    EXPECT_TRUE(send_to_gateway({1, "not json", std::nullopt, std::nullopt}).error().starts_with("Failed to parse messages: "));
}

// Three pauses lie between four attempts, so the log names attempts 1 to 3 and the fourth refusal
// becomes the command's error. The log says 3s although the fixture shortened the pause to 10 ms:
// the text does not follow the setting.
TEST_F(ChatTest, RefusedConnectionsAreTriedFourTimes) {
    auto result = send_to_gateway(call(unused_port()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to send request to gateway: error trying to connect: Connection refused (os error 111)");
    const auto log = debug_log_text();
    for (int n : {1, 2, 3})
        EXPECT_NE(log.find(fmt::format("Connection refused (attempt {}/4), retrying in 3s...", n)), std::string::npos);
    EXPECT_EQ(log.find("(attempt 4/4)"), std::string::npos);
}

TEST_F(ChatTest, RefusedThenAcceptedAnswers) {
    // The gateway starts only once the first attempt was refused, and the pause before
    // the second lasts until it listens.
    std::promise<std::chrono::milliseconds> refused;
    // Declared before the asynchronous call so that it outlives it: locals are destroyed in
    // reverse order, and the future of std::async waits for its thread when destroyed.
    std::promise<void> listening;
    // Shared, because the hook may wait more than once; after the promise is set, each wait
    // returns at once.
    auto listening_now = listening.get_future().share();
    auto t = gateway_timings();
    t.chat_retry_wait = [&, pauses = 0](std::chrono::milliseconds pause) mutable {
        // Only the first pause reports, since setting a promise a second time throws.
        if (pauses++ == 0) refused.set_value(pause);
        listening_now.wait();
    };
    set_gateway_timings(t);
    const uint16_t port = unused_port();
    auto reply = std::async(std::launch::async, [&] { return send_to_gateway(call(port)); });
    // Blocks until the first attempt has been refused, which is what lets the gateway start on
    // that port only afterwards. The value is the pause handed to the hook.
    EXPECT_EQ(refused.get_future().get(), t.chat_retry_pause);
    auto gw = start_gateway(port, {{"FAKE_GW_AUTH", "off"}});
    // Must come before the assertion below. If the gateway failed to start, the assertion would
    // leave the test, and the destructor of reply would wait forever for a thread still stuck in
    // the hook.
    listening.set_value();
    ASSERT_TRUE(gw);
    auto result = reply.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->response, "Echo: hi");
    EXPECT_NE(debug_log_text().find("(attempt 1/4)"), std::string::npos);
    EXPECT_EQ(debug_log_text().find("(attempt 2/4)"), std::string::npos);
    // The refused attempt never reached a gateway, so only the second one is on record.
    EXPECT_EQ(records("http").size(), 1u);
}

// A connection dropped after the request went out is not sent again.
TEST_F(ChatTest, RequestThatReachedTheGatewayIsNotRepeated) {
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}, {"FAKE_GW_CHAT_DROP_FIRST", "1"}});
    auto result = send_to_gateway(call(gw.port));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to send request to gateway: ")) << result.error();
    // A second record would mean that the retry meant for refused connections also repeats
    // requests the gateway may already have acted on.
    EXPECT_EQ(records("http").size(), 1u);
}

TEST_F(ChatTest, StreamedReplyWithPingsSplitCharactersAndCrLf) {
    auto gw = gateway({{"FAKE_GW_AUTH", "off"},
                       {"FAKE_GW_REPLY", "你好世界"},
                       {"FAKE_GW_STREAM_PIECE_CHARS", "2"},
                       {"FAKE_GW_STREAM_SPLIT_UTF8", "1"},
                       {"FAKE_GW_STREAM_PINGS", "1"},
                       {"FAKE_GW_STREAM_TOOL", "search"},
                       {"FAKE_GW_STREAM_CRLF", "1"}});
    auto result = send_to_gateway_stream(app, call(gw.port), "m1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->to_json().dump(), R"({"success":true,"response":null,"error":null})");
    // Four characters in pieces of two make two chunks. Pings come as events of their own, with
    // the tool's name in the chunk member, and the end is a separate chunk event with empty text.
    const std::vector<std::string> expected{"gateway-stream-ping|||", "gateway-stream-ping|tool:search||",
                                            "gateway-stream-chunk|你好||", "gateway-stream-chunk|世界||",
                                            "gateway-stream-chunk||done|"};
    EXPECT_EQ(events(), expected);
    // Member order of the payload as the interface receives it.
    EXPECT_EQ(emitter->texts().back().second, R"({"message_id":"m1","chunk":"","done":true,"error":null})");
    EXPECT_EQ(records("http").at(0)["body"]["stream"], true);
}

// The reply ends at its final mark even when the gateway keeps the connection open and
// writes more.
TEST_F(ChatTest, StreamEndsAtDone) {
    // "B" stands after the mark, so a reader that went on would show it as a second chunk. The
    // last step sends nothing and leaves the stream open.
    write_text(root / "raw.json",
               json::array({"data: {\"choices\":[{\"delta\":{\"content\":\"A\"},\"finish_reason\":null}]}\n", "data: [DONE]\n",
                            "data: {\"choices\":[{\"delta\":{\"content\":\"B\"},\"finish_reason\":null}]}\n",
                            json{{"silent", true}}})
                   .dump());
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}, {"FAKE_GW_STREAM_RAW_FILE", (root / "raw.json").string()}});
    auto result = send_to_gateway_stream(app, call(gw.port), "m1");
    ASSERT_TRUE(result) << result.error();
    // Complete, so not ended by the idle limit that a reader past the mark would run into.
    EXPECT_EQ(result->to_json().dump(), R"({"success":true,"response":null,"error":null})");
    EXPECT_EQ(events(), (std::vector<std::string>{"gateway-stream-chunk|A||", "gateway-stream-chunk||done|"}));
}

// Whatever breaks the stream once the gateway has answered, the command still returns a result
// with success false, and the last event repeats its error with done set. Chunks delivered before
// the break are not taken back.
TEST_F(ChatTest, StreamFailuresEndWithExactlyOneFinalEvent) {
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}, {"FAKE_GW_REPLY", "abcdefgh"}, {"FAKE_GW_STREAM_PIECE_CHARS", "2"}});
    struct Case {
        json scenario;
        std::string result;  // the SendResult
        std::vector<std::string> events;
        // Shortened only by the case that falls silent. Its error speaks of 300 seconds although
        // the limit is 300 ms there, as the text is fixed.
        std::chrono::milliseconds idle_limit = 30s;
    };
    // The same break as in the first case, but scripted: two pieces without a finish_reason, a
    // short delay, then the connection closes.
    write_text(root / "dropped.json",
               json::array({"data: {\"choices\":[{\"delta\":{\"content\":\"ab\"}}]}\n",
                            "data: {\"choices\":[{\"delta\":{\"content\":\"cd\"}}]}\n", json{{"delayMs", 50}},
                            json{{"close", true}}})
                   .dump());
    const Case cases[] = {
        // Cut off after two pieces (by the fake's switch, and by a scripted body): the pieces
        // stay delivered, the reply is not complete.
        {{{"STREAM_CLOSE_AFTER", 2}},
         R"({"success":false,"response":null,"error":"Gateway stream ended before the reply was complete"})",
         {"gateway-stream-chunk|ab||", "gateway-stream-chunk|cd||",
          "gateway-stream-chunk||done|Gateway stream ended before the reply was complete"}},
        {{{"STREAM_RAW_FILE", (root / "dropped.json").string()}},
         R"({"success":false,"response":null,"error":"Gateway stream ended before the reply was complete"})",
         {"gateway-stream-chunk|ab||", "gateway-stream-chunk|cd||",
          "gateway-stream-chunk||done|Gateway stream ended before the reply was complete"}},
        {{{"STREAM_SILENT_AFTER", 1}},
         R"({"success":false,"response":null,"error":"Stream timed out: no data received for 300 seconds"})",
         {"gateway-stream-chunk|ab||", "gateway-stream-chunk||done|Stream timed out: no data received for 300 seconds"},
         300ms},
        {{{"CHAT_STATUS", 500}, {"CHAT_BODY", "oops"}},
         R"({"success":false,"response":null,"error":"Gateway returned 500 Internal Server Error: oops"})",
         {"gateway-stream-chunk||done|Gateway returned 500 Internal Server Error: oops"}},
        {{{"CHAT_STATUS", 410}, {"CHAT_BODY", "gone"}},
         R"({"success":false,"response":null,"error":"Gateway returned 410 Gone: gone"})",
         {"gateway-stream-chunk||done|Gateway returned 410 Gone: gone"}},
        // A body that ends normally but without "[DONE]" or a finish_reason.
        {{{"STREAM_NO_FINISH", 1}, {"STREAM_NO_DONE", 1}},
         R"({"success":false,"response":null,"error":"Gateway stream ended before the reply was complete"})",
         {"gateway-stream-chunk|ab||", "gateway-stream-chunk|cd||", "gateway-stream-chunk|ef||", "gateway-stream-chunk|gh||",
          "gateway-stream-chunk||done|Gateway stream ended before the reply was complete"}},
    };
    for (const auto& c : cases) {
        // Set anew in every round, because the short limit of one case would otherwise stay in
        // force for those after it.
        auto t = gateway_timings();
        t.stream_idle = c.idle_limit;
        set_gateway_timings(t);
        write_text(scenario(), c.scenario.dump());
        // A fresh recorder keeps the events of earlier cases out. Both members have to change
        // together: the command sends through app.events, while events() reads from emitter.
        emitter = std::make_shared<RecordingEmitter>();
        app.events = emitter;
        auto result = send_to_gateway_stream(app, call(gw.port), "m1");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->to_json().dump(), c.result) << c.scenario.dump();
        EXPECT_EQ(events(), c.events) << c.scenario.dump();
    }

    // Dropped before any text: the read error is the reply's error.
    write_text(scenario(), json{{"STREAM_CLOSE_AFTER", 0}}.dump());
    emitter = std::make_shared<RecordingEmitter>();
    app.events = emitter;
    auto dropped = send_to_gateway_stream(app, call(gw.port), "m1");
    ASSERT_TRUE(dropped) << dropped.error();
    // With no piece delivered the error begins with "Stream error: " instead of saying that the
    // stream ended early. What follows depends on the connection's failure, so only the start is
    // compared.
    EXPECT_FALSE(dropped->success);
    EXPECT_EQ(dropped->response, std::nullopt);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(events()[0].starts_with("gateway-stream-chunk||done|Stream error: ")) << events()[0];
}

// A long reply passes through piece by piece: the page gets every byte in order, and the
// panel never holds more than a few pieces of it at once.
TEST_F(ChatTest, ALargeStreamedReplyIsRelayedPieceByPieceInBoundedMemory) {
    std::string reply;
    json steps = json::array();
    // Each text is 6 digits, a two-byte character and 4000 letters, 4008 bytes, so the loop stops
    // after 2617 pieces. The running number and the changing letter make a lost or swapped piece
    // show up in the comparison.
    for (int i = 0; reply.size() < 10 * 1024 * 1024; ++i) {
        const std::string text = fmt::format("{:06}é", i) + std::string(4000, static_cast<char>('a' + i % 26));
        reply += text;
        // A braced list of pairs that start with a string becomes an object, so the list of
        // choices is built with json::array.
        json line = {{"choices", json::array({{{"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
        steps.push_back("data: " + line.dump() + "\n");
    }
    steps.push_back("data: [DONE]\n");
    write_text(root / "large.json", steps.dump());
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}, {"FAKE_GW_STREAM_RAW_FILE", (root / "large.json").string()}});

    RelayWatch watch;
    auto result = send_to_gateway_stream(app, call(gw.port), "m1", &watch);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->to_json().dump(), R"({"success":true,"response":null,"error":null})");
    std::string received;
    size_t finals = 0;
    for (const auto& [name, payload] : emitter->events()) {
        ASSERT_EQ(name, "gateway-stream-chunk");
        // The final event can be added like the rest, since its chunk is empty.
        received += payload["chunk"].get<std::string>();
        finals += payload["done"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(finals, 1u);
    EXPECT_EQ(received.size(), reply.size());
    // Compared as a plain condition, so that a mismatch does not print two texts of 10 MiB.
    EXPECT_TRUE(received == reply) << "the pieces arrived changed or out of order";
    // Shows that the watch was really filled in; left at zero, it would meet the upper bound below
    // without proving anything.
    EXPECT_GT(watch.largest, 0u);
    // 256 KiB is about 65 of the 4008-byte pieces, or a fortieth of the whole reply.
    EXPECT_LE(watch.largest, 256u * 1024) << "a 10 MiB reply must cost a few pieces, not itself";
}

// The gateway holds its headers back for 60 s against a limit of 300 ms. Before headers arrive a
// failure is a command error and the page gets no event, not even a final one. The single record
// shows that the request did go out and was not tried again.
TEST_F(ChatTest, StreamWaitsForHeadersOnlySoLongAndSendsNoEvent) {
    auto t = gateway_timings();
    t.stream_headers = 300ms;
    set_gateway_timings(t);
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}, {"FAKE_GW_HEADERS_DELAY_MS", "60000"}});
    auto result = send_to_gateway_stream(app, call(gw.port), "m1");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to send request to gateway: ")) << result.error();
    EXPECT_TRUE(emitter->events().empty());
    EXPECT_EQ(records("http").size(), 1u);
}

// Calls the parser directly, without a gateway. A message may be an object or an array of role and
// content, which is why a one-element array is faulted for its length, not its type.
TEST_F(ChatTest, MalformedMessagesNameWhatTheyFound) {
    // Chat texts quote a found string as it is and call every number an integer.
    struct Case {
        std::string messages;
        std::string error;
    } cases[] = {
        {R"([["user"]])", "Failed to parse messages: invalid length 1, expected struct ChatMessage with 2 elements"},
        {R"(["hi"])", R"(Failed to parse messages: invalid type: string "hi", expected struct ChatMessage)"},
        {"[1.5]", "Failed to parse messages: invalid type: integer `1.5`, expected struct ChatMessage"},
        {"[null]", "Failed to parse messages: invalid type: null, expected struct ChatMessage"},
        {R"([{"role":null,"content":"x"}])", "Failed to parse messages: invalid type: null, expected a string"},
        {R"([{"content":"x"}])", "Failed to parse messages: missing field `role`"},
        {R"([["user",true]])", "Failed to parse messages: invalid type: boolean `true`, expected a string"},
        {R"([{"role":"user","content":[]}])", "Failed to parse messages: invalid type: sequence, expected a string"},
        {R"("a\"b")", R"(Failed to parse messages: invalid type: string "a"b", expected a sequence)"},
        {"7", "Failed to parse messages: invalid type: integer `7`, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_chat_messages(c.messages);
        ASSERT_FALSE(parsed) << c.messages;
        EXPECT_EQ(parsed.error(), c.error);
    }
    // The array form comes out as the object form, with role before content.
    auto pairs = parse_chat_messages(R"([["user","hi"]])");
    ASSERT_TRUE(pairs) << pairs.error();
    EXPECT_EQ(pairs->dump(), R"([{"role":"user","content":"hi"}])");
}

// The last case has a usable first choice and a bad second one: the whole reply must be readable,
// although only the first choice would be answered.
TEST_F(ChatTest, MalformedRepliesNameWhatTheyFound) {
    auto gw = gateway({{"FAKE_GW_AUTH", "off"}});
    const std::string prefix = "Failed to parse gateway response: ";
    struct Case {
        std::string raw;
        std::string error;
    } cases[] = {
        {"[]", "invalid type: sequence, expected struct ChatResponse"},
        {R"({"error":"boom"})", R"(invalid type: string "boom", expected struct ChatError)"},
        {R"({"error":{"message":7}})", "invalid type: integer `7`, expected a string"},
        {R"({"choices":{}})", "invalid type: map, expected a sequence"},
        {R"({"choices":[null]})", "invalid type: null, expected struct Choice"},
        {R"({"choices":[{}]})", "missing field `message`"},
        {R"({"choices":[{"message":[]}]})", "invalid type: sequence, expected struct ChatMessageResponse"},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":2.5}}]})",
         "invalid type: integer `2.5`, expected a string"},
    };
    for (const auto& c : cases) {
        write_text(scenario(), json{{"CHAT_RAW", c.raw}}.dump());
        auto result = send_to_gateway(call(gw.port));
        ASSERT_FALSE(result) << c.raw;
        EXPECT_EQ(result.error(), prefix + c.error);
    }
    // Null counts as absent for both members, so this gives the same result as an empty object.
    write_text(scenario(), json{{"CHAT_RAW", R"({"error":null,"choices":null})"}}.dump());
    auto absent = send_to_gateway(call(gw.port));
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_EQ(absent->to_json().dump(), R"({"success":false,"response":null,"error":"No choices in response"})");
}

}  // namespace
}  // namespace kestrun::gateway

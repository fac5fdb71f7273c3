// What a chat answer may cost the panel, whatever the gateway sends: an error page keeps
// its start, a whole reply stops at the reply limit, and the transfer is ended there, so
// the panel's peak memory stays flat. The fake gateway makes its answers of hundreds of
// megabytes while it sends them; nothing that size is stored.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "gateway/chat.h"
#include "chat_fixture.h"
#include "support/loopback_panel.h"
#include "support/http_test_client.h"
#include "support/peak_memory.h"

namespace kestrun::gateway {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Far more than any bound: what the old road held whole.
constexpr uint64_t kHuge = 300 * kMiB;
// The growth a bounded answer stays under (the error's start, the call's own buffers,
// libcurl's; a reply limit set below it).
constexpr int64_t kFlat = 16 * kMiB;

const std::string kMessages = R"([{"role":"user","content":"hi"}])";

class ChatBoundsTest : public testing::ChatFixture {
protected:
    testing::FakeGateway gateway() { return ChatFixture::gateway({{"FAKE_GW_AUTH", "off"}}); }
    // The fake's record of the bulk answer number `n` (from 0), once it wrote it.
    json bulk_record(size_t n) const {
        for (int i = 0; i < 1000; ++i) {
            if (const auto bulk = records("bulk"); bulk.size() > n) return bulk[n];
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the fake gateway wrote no bulk record " << n;
        return json::object();
    }
};

// The error text an error page of the fake becomes: its first 4096 bytes are the doctype
// (15 bytes) and 2040 "é" and one byte of the next, which the cut drops.
std::string cut_error_page() {
    std::string start = "<!DOCTYPE html>";
    for (int i = 0; i < 2040; ++i) start += "\xc3\xa9";
    return "Gateway returned 502 Bad Gateway: " + start + "\xe2\x80\xa6 (cut)";
}

// An error page of 300 MiB, announced or chunked, to either command: the error text is its
// start, marked as cut; the transfer ends there and the panel's memory stays flat.
TEST_F(ChatBoundsTest, AnErrorPageOfAnySizeKeepsItsStartMarkedAsCut) {
    auto gw = gateway();
    const std::string expected = cut_error_page();
    ASSERT_LE(expected.size(), 4096u + 64);
    struct Case {
        bool streamed;
        bool chunked;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    size_t answers = 0;
    for (const auto& c : cases) {
        const std::string name = fmt::format("{} {}", c.streamed ? "streamed" : "whole", c.chunked ? "chunked" : "announced");
        testing::write_text(scenario(),
                            json{{"CHAT_STATUS", 502}, {"CHAT_BULK_BYTES", kHuge}, {"CHAT_BULK_CHUNKED", c.chunked}}.dump());
        emitter = std::make_shared<RecordingEmitter>();
        app.events = emitter;
        const testing::PeakMemory memory;
        auto result = c.streamed ? send_to_gateway_stream(app, {gw.port, kMessages, std::nullopt, std::nullopt}, "m1")
                                 : send_to_gateway({gw.port, kMessages, std::nullopt, std::nullopt});
        const auto grown = memory.grown();
        ASSERT_TRUE(result) << name << ": " << result.error();
        EXPECT_FALSE(result->success) << name;
        // Compared, not printed: the old road gave the whole page back.
        const auto error = result->error.value_or("");
        EXPECT_TRUE(error == expected) << name << ": an error of " << error.size() << " bytes, starting "
                                       << error.substr(0, 80);
        if (c.streamed) {
            ASSERT_EQ(emitter->events().size(), 1u) << name;
            EXPECT_TRUE(emitter->events()[0].second["error"] == expected) << name;
        }
        std::printf("[ figure ] %s error page of %llu MiB: peak growth %lld KiB\n", name.c_str(),
                    static_cast<unsigned long long>(kHuge / kMiB), static_cast<long long>(grown >> 10));
        EXPECT_LT(grown, kFlat) << name << ": peak grew by " << (grown >> 20) << " MiB";
        const auto bulk = bulk_record(answers++);
        EXPECT_EQ(bulk.value("complete", true), false) << name << ": the page was read to its end";
        EXPECT_LT(bulk.value("sent", kHuge), kHuge / 4) << name;
    }
}

// A whole reply past the reply limit fails with a clear error: refused on its announced
// length before any of it is read, or read up to the limit and ended there. A reply
// within the limit is answered as ever.
TEST_F(ChatBoundsTest, AWholeReplyPastTheLimitFailsClearlyAndIsNotReadOn) {
    auto gw = gateway();
    struct Case {
        const char* name;
        std::optional<uint64_t> limit;  // the setting's override; none: the default, 32 MiB
        uint64_t bytes;
        bool chunked;
        std::optional<std::string> error;  // none: answered
        int64_t flat;                      // the peak growth the call stays under
    } cases[] = {
        {"announced, default limit", std::nullopt, kHuge, false,
         "Failed to parse gateway response: the reply is larger than 32 MiB, the most the panel reads", kFlat},
        {"chunked, limit 1 MiB", 1 * kMiB, kHuge, true,
         "Failed to parse gateway response: the reply is larger than 1 MiB, the most the panel reads", kFlat},
        {"chunked, limit 3000000 bytes", 3000000, kHuge, true,
         "Failed to parse gateway response: the reply is larger than 3000000 bytes, the most the panel reads", kFlat},
        {"chunked within the limit", 4 * kMiB, 2 * kMiB, true, std::nullopt, kFlat},
        {"announced, exactly the limit", 2 * kMiB, 2 * kMiB, false, std::nullopt, kFlat},
        // The most a whole reply costs: its body and the text taken from it, and while a chunked
        // body grows, its buffer both before and after one doubling.
        {"chunked, exactly the default limit", std::nullopt, 32 * kMiB, true, std::nullopt, 3 * 32 * kMiB + kFlat},
    };
    size_t answers = 0;
    for (const auto& c : cases) {
        std::optional<testing::ScopedEnv> limit;
        if (c.limit) limit.emplace("KESTRUN_CHAT_REPLY_MAX_BYTES", std::to_string(*c.limit));
        testing::write_text(scenario(), json{{"CHAT_BULK_BYTES", c.bytes}, {"CHAT_BULK_CHUNKED", c.chunked}}.dump());
        const testing::PeakMemory memory;
        auto result = send_to_gateway({gw.port, kMessages, std::nullopt, std::nullopt});
        const auto grown = memory.grown();
        std::printf("[ figure ] whole reply of %llu MiB, %s: peak growth %lld KiB\n",
                    static_cast<unsigned long long>(c.bytes / kMiB), c.name, static_cast<long long>(grown >> 10));
        EXPECT_LT(grown, c.flat) << c.name << ": peak grew by " << (grown >> 20) << " MiB";
        const auto bulk = bulk_record(answers++);
        if (c.error) {
            ASSERT_FALSE(result) << c.name << ": answered, " << (result->response ? result->response->size() : 0)
                                 << " bytes of text";
            EXPECT_EQ(result.error(), *c.error) << c.name;
            EXPECT_EQ(bulk.value("complete", true), false) << c.name << ": the reply was read to its end";
            EXPECT_LT(bulk.value("sent", c.bytes), c.bytes / 4) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_TRUE(result->success) << c.name;
            const auto prefix = std::string(R"({"choices":[{"message":{"role":"assistant","content":")").size();
            EXPECT_TRUE(result->response == std::string(c.bytes - prefix - 5, 'x')) << c.name;
            EXPECT_EQ(bulk.value("complete", false), true) << c.name;
        }
    }
}

// The fake's streamed line of `total` bytes: its start and end around the content.
constexpr std::string_view kLineHead = R"(data: {"choices":[{"delta":{"content":")";
constexpr std::string_view kLineTail = "\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

// One line of a streamed reply past the line limit (the reply limit) ends the reply with a
// clear error at that bound, in its final event and the answer; the transfer is ended there
// and the panel's memory stays flat. A long line within the limit is relayed whole.
TEST_F(ChatBoundsTest, AStreamedLinePastTheLimitEndsTheReplyAtTheBound) {
    auto gw = gateway();
    struct Case {
        const char* name;
        uint64_t limit;
        uint64_t bytes;
        bool chunked;
        std::optional<std::string> error;  // none: answered
    } cases[] = {
        {"300 MiB, chunked, limit 1 MiB", 1 * kMiB, kHuge, true,
         "Stream error: a line of the reply is longer than 1 MiB, the most the panel reads"},
        {"300 MiB, announced, limit 3000000 bytes", 3000000, kHuge, false,
         "Stream error: a line of the reply is longer than 3000000 bytes, the most the panel reads"},
        {"2 MiB, limit 4 MiB", 4 * kMiB, 2 * kMiB, true, std::nullopt},
    };
    size_t answers = 0;
    for (const auto& c : cases) {
        testing::ScopedEnv limit("KESTRUN_CHAT_REPLY_MAX_BYTES", std::to_string(c.limit));
        testing::write_text(scenario(), json{{"CHAT_BULK_BYTES", c.bytes}, {"CHAT_BULK_CHUNKED", c.chunked}}.dump());
        emitter = std::make_shared<RecordingEmitter>();
        app.events = emitter;
        const testing::PeakMemory memory;
        auto result = send_to_gateway_stream(app, {gw.port, kMessages, std::nullopt, std::nullopt}, "m1");
        const auto grown = memory.grown();
        std::printf("[ figure ] streamed line of %llu MiB, %s: peak growth %lld KiB\n",
                    static_cast<unsigned long long>(c.bytes / kMiB), c.name, static_cast<long long>(grown >> 10));
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        const auto events = emitter->events();
        ASSERT_FALSE(events.empty()) << c.name;
        const auto& last = events.back().second;
        EXPECT_EQ(last["done"], true) << c.name;
        const auto bulk = bulk_record(answers++);
        if (c.error) {
            EXPECT_FALSE(result->success) << c.name;
            EXPECT_EQ(result->error, c.error) << c.name;
            EXPECT_EQ(last["error"], *c.error) << c.name;
            EXPECT_EQ(events.size(), 1u) << c.name << ": a piece of the long line went out";
            EXPECT_EQ(bulk.value("complete", true), false) << c.name << ": the line was read to its end";
            EXPECT_LT(bulk.value("sent", c.bytes), c.bytes / 4) << c.name;
            EXPECT_LT(grown, kFlat) << c.name << ": peak grew by " << (grown >> 20) << " MiB";
        } else {
            EXPECT_TRUE(result->success) << c.name << ": " << result->error.value_or("");
            ASSERT_EQ(events.size(), 2u) << c.name;
            const auto content = c.bytes - kLineHead.size() - kLineTail.size();
            EXPECT_TRUE(events[0].second["chunk"] == std::string(content, 'x')) << c.name;
        }
    }
}

// A line within the line limit whose piece, with the page's envelope (the message id is
// the page's), is longer than one event carries: the event is refused, so the reply ends
// with a clear error in its final event and the answer, and nothing of the piece went
// out. The same line for a short message id fits, and is relayed whole.
TEST_F(ChatBoundsTest, AStreamedPieceTooLargeForAnEventFailsTheReply) {
    auto gw = gateway();
    // A line of exactly the line limit: one event's most.
    const uint64_t bytes = kLongestEventBytes + std::string_view("\n\ndata: [DONE]\n\n").size();
    const auto content = bytes - kLineHead.size() - kLineTail.size();
    const std::string piece_error =
        "Stream error: a piece of the reply is larger than 8 MiB, the most the page receives";
    size_t answers = 0;
    for (const std::string id : {"m1", "6f1c2a9e-3b7d-4c55-9e0a-1d2b3c4d5e6f"}) {
        ordered_json payload;  // the piece's event as the relay makes it
        payload["message_id"] = id;
        payload["chunk"] = std::string(content, 'x');
        payload["done"] = false;
        payload["error"] = nullptr;
        const bool fits = event_data(payload).has_value();
        payload = nullptr;
        testing::write_text(scenario(), json{{"CHAT_BULK_BYTES", bytes}, {"CHAT_BULK_CHUNKED", true}}.dump());
        emitter = std::make_shared<RecordingEmitter>();
        app.events = emitter;
        auto result = send_to_gateway_stream(app, {gw.port, kMessages, std::nullopt, std::nullopt}, id);
        ASSERT_TRUE(result) << id << ": " << result.error();
        bulk_record(answers++);
        const auto events = emitter->events();
        ASSERT_FALSE(events.empty()) << id;
        EXPECT_EQ(events.back().second["done"], true) << id;
        if (fits) {
            EXPECT_TRUE(result->success) << id << ": " << result->error.value_or("");
            ASSERT_EQ(events.size(), 2u) << id;
            EXPECT_EQ(events[0].second["chunk"].get_ref<const std::string&>().size(), content) << id;
        } else {
            EXPECT_FALSE(result->success) << id;
            EXPECT_EQ(result->error, piece_error) << id;
            EXPECT_EQ(events.back().second["error"], piece_error) << id;
            EXPECT_EQ(events.size(), 1u) << id << ": a piece went out";
        }
    }
    EXPECT_EQ(answers, 2u);
}

// The page's event stream as the page's transport reads it, on a thread of its own: the
// events of one streamed reply (its pieces joined, its final event) until that final
// event, or the stream's end when the panel cuts it.
class PageEvents {
public:
    // The stream is quiet while the panel reads a long line: the client waits as long as a
    // reply may take, not the library's few seconds.
    explicit PageEvents(const testing::LoopbackPanel& panel) : client_(testing::http_test_client(panel.port(), 120s)) {
        reader_ = std::thread([this, key = panel.key()] {
            client_.Get("/__bridge/events?key=" + key, [this](const char* data, size_t size) {
                take(std::string_view(data, size));
                return true;
            });
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return attached_ || ended_; });
    }
    ~PageEvents() {
        client_.stop();
        reader_.join();
    }
    bool attached() {
        std::lock_guard lock(mutex_);
        return attached_;
    }

    struct Reply {
        std::string text;  // the pieces joined
        bool final = false;
        json error;  // the final event's
    };
    // The reply `id` once its final event came, or as far as it came when the stream ended.
    Reply reply(const std::string& id) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 120s, [&] { return replies_[id].final || ended_; });
        return replies_[id];
    }

private:
    void take(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        seen_ += bytes;
        size_t end;
        while ((end = seen_.find("\n\n")) != std::string::npos) {
            const std::string block = seen_.substr(0, end);
            seen_.erase(0, end + 2);
            if (block == ": connected") attached_ = true;
            const auto data = block.find("\ndata: ");
            if (!block.starts_with("event: gateway-stream-chunk\n") || data == std::string::npos) continue;
            const auto payload = json::parse(block.substr(data + 7));
            auto& reply = replies_[payload["message_id"].get<std::string>()];
            reply.text += payload["chunk"].get<std::string>();
            if (payload["done"] == true) {
                reply.final = true;
                reply.error = payload["error"];
            }
        }
        changed_.notify_all();
    }

    httplib::Client client_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string seen_;
    std::map<std::string, Reply> replies_;
    bool attached_ = false;
    bool ended_ = false;
};

// Pieces of a streamed reply of 9, 16 and 31 MiB through the loopback transport, as the page
// gets them: each reaches the page's event stream whole, or the call answers an error and
// the reply's final event brings it to the page; never a success whose text the page
// lost, and the event stream stays open for what follows. A piece of 1 MiB arrives whole.
TEST_F(ChatBoundsTest, AStreamedPieceReachesThePageWholeOrTheCallFails) {
    auto gw = gateway();
    testing::LoopbackPanel panel;
    PageEvents page(panel);
    ASSERT_TRUE(page.attached());
    int calls = 0;
    for (const uint64_t mib : {1, 9, 16, 31, 1}) {
        const std::string id = fmt::format("m{}-{}", mib, ++calls);
        const uint64_t bytes = mib * kMiB;
        const auto content = bytes - kLineHead.size() - kLineTail.size();
        testing::write_text(scenario(), json{{"CHAT_BULK_BYTES", bytes}, {"CHAT_BULK_CHUNKED", true}}.dump());
        const auto answer =
            panel.invoke("send_to_gateway_stream", {{"port", gw.port}, {"messages", kMessages}, {"messageId", id}}, 120);
        ASSERT_EQ(answer.value("ok", false), true) << mib << " MiB: " << answer.dump().substr(0, 300);
        const auto& result = answer["value"];
        const auto reply = page.reply(id);
        std::printf("[ figure ] a streamed piece of %llu MiB: %s, %zu bytes on the page's event stream%s\n",
                    static_cast<unsigned long long>(mib), result.dump().substr(0, 160).c_str(), reply.text.size(),
                    reply.final ? "" : ", which ended before the final event");
        ASSERT_TRUE(reply.final) << mib << " MiB: the page's event stream ended before the reply's final event";
        if (result.value("success", false)) {
            EXPECT_EQ(reply.text.size(), content) << mib << " MiB";
            EXPECT_TRUE(reply.text == std::string(content, 'x')) << mib << " MiB: the text on the page differs";
            EXPECT_TRUE(reply.error.is_null()) << mib << " MiB";
        } else {
            EXPECT_TRUE(result["error"].is_string()) << mib << " MiB: " << result.dump();
            EXPECT_EQ(reply.error, result["error"]) << mib << " MiB";
            EXPECT_EQ(reply.text, "") << mib << " MiB: a part of the piece went to the page";
        }
        if (mib == 1) {
            EXPECT_EQ(result.value("success", false), true) << result.dump();
        }
    }
}

// The figures of the long lines reported at the default limit (8 MiB, one event's most):
// time and the panel's peak memory for lines of 16 MiB and of 300 MiB (ended at the bound).
// Too slow for every run; run it by hand:
//   test_gateway --gtest_filter='*MeasureStreamedLines*' --gtest_also_run_disabled_tests
TEST_F(ChatBoundsTest, DISABLED_MeasureStreamedLinesAtTheDefaultLimit) {
    // Counts what the page is sent, holding none of it: the panel's own cost is measured.
    class CountingEmitter : public EventEmitter {
    public:
        uint64_t chunk_bytes = 0;
        std::string error;

    protected:
        void deliver(std::string_view, const ordered_json& payload, std::string) override {
            chunk_bytes += payload["chunk"].get_ref<const std::string&>().size();
            if (payload["error"].is_string()) error = payload["error"].get<std::string>();
        }
    };
    auto gw = gateway();
    size_t answers = 0;
    for (const uint64_t bytes : {16 * kMiB, kHuge}) {
        testing::write_text(scenario(), json{{"CHAT_BULK_BYTES", bytes}, {"CHAT_BULK_CHUNKED", true}}.dump());
        auto counting = std::make_shared<CountingEmitter>();
        app.events = counting;
        const testing::PeakMemory memory;
        const auto started = std::chrono::steady_clock::now();
        auto result = send_to_gateway_stream(app, {gw.port, kMessages, std::nullopt, std::nullopt}, "m1");
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto grown = memory.grown();
        ASSERT_TRUE(result) << result.error();
        const auto bulk = bulk_record(answers++);
        std::fputs(fmt::format("[ figure ] streamed line of {} MiB: {:.2f} s, peak growth {} MiB, {} bytes relayed, "
                               "{} MiB sent by the gateway, error \"{}\"\n",
                               bytes / kMiB, took, grown >> 20, counting->chunk_bytes,
                               bulk.value("sent", uint64_t{0}) / kMiB, counting->error)
                       .c_str(),
                   stdout);
    }
}

}  // namespace
}  // namespace kestrun::gateway

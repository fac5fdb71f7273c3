#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include <openssl/evp.h>

#include "host/bridge.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

class FakeWindow : public HostWindow {
public:
    void set_title(const std::string& t) override { title = t; }
    void destroy() override { destroyed = true; }
    bool has_dialogs() const override { return true; }
    void message(const std::string& text, std::function<void()> done) override {
        shown.push_back(text);
        done();
    }
    void confirm(const std::string& text, std::function<void(bool)> done) override {
        shown.push_back(text);
        done(answer);
    }
    void exit(int) override {}
    std::string title;
    bool destroyed = false;
    bool answer = true;
    std::vector<std::string> shown;
};

class BridgeTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        auto built = build_app_context(embedded_frontend());
        ASSERT_TRUE(built) << built.error();
        context = std::make_unique<AppContext>(std::move(*built));
        bridge = std::make_unique<Bridge>(*context, dispatcher, App{events}, window,
                                          BridgeOptions{[this](const std::string& url) -> Status {
                                              opened.push_back(url);
                                              return {};
                                          }});
    }
    // {ok, value or error}
    std::pair<bool, json> call(const std::string& name, json args = json::object(), Caller caller = {}) {
        std::promise<std::pair<bool, json>> answer;
        auto f = answer.get_future();
        bridge->call(name, std::move(args), caller, ReplyChannel([&](bool ok, std::string text) {
                         answer.set_value({ok, json::parse(text)});
                     }));
        return f.get();
    }
    std::string conversations() const { return (home() / ".drumvale/conversations").string(); }

    Dispatcher dispatcher{command_table()};
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    FakeWindow window;
    std::vector<std::string> opened;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, OwnCommandsSkipTheCapabilityEvenFromRemoteContent) {
    EXPECT_EQ(call("test_invoke").second, "Invoke is working!");
    auto refused = call("plugin:app|version", {}, Caller{"main", "main", false});
    EXPECT_EQ(refused, std::pair(false, json("Command plugin:app|version not allowed by ACL")));
    EXPECT_EQ(call("plugin:app|version").second, "1.0.19");
    EXPECT_EQ(call("plugin:app|name").second, "Kestrun Drumvale Panel");
}

TEST_F(BridgeTest, ConversationStoreRoundTripInsideTheScopeOnly) {
    auto home_dir = call("plugin:path|resolve_directory", {{"directory", "home"}});
    ASSERT_TRUE(home_dir.first);
    auto folder = call("plugin:path|join", {{"paths", {home_dir.second, ".drumvale", "conversations", "dev-1"}}});
    EXPECT_EQ(folder.second, conversations() + "/dev-1");
    EXPECT_EQ(call("plugin:fs|exists", {{"path", conversations()}}).second, false);
    EXPECT_TRUE(call("plugin:fs|mkdir", {{"path", folder.second}, {"recursive", true}}).first);
    const std::string file = conversations() + "/dev-1/messages.jsonl";
    EXPECT_TRUE(call("plugin:fs|write_text_file", {{"path", file}, {"contents", "{\"a\":1}\n"}}).first);
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}}).second, "{\"a\":1}\n");
    EXPECT_EQ(call("plugin:fs|exists", {{"path", file}}).second, true);

    const std::string outside = (home() / ".drumvale/drumvale.json").string();
    EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", outside}, {"contents", "x"}}),
              std::pair(false, json("forbidden path: " + outside)));
    EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(BridgeTest, DialogsWindowAndOpener) {
    EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Sure?"}}).second, true);
    window.answer = false;
    EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Really?"}}).second, false);
    EXPECT_TRUE(call("plugin:dialog|message", {{"message", "Hi"}}).first);
    EXPECT_EQ(window.shown, (std::vector<std::string>{"Sure?", "Really?", "Hi"}));

    EXPECT_TRUE(call("plugin:window|set_title", {{"title", "Kestrun Drumvale Panel v1.0.19"}}).first);
    EXPECT_EQ(window.title, "Kestrun Drumvale Panel v1.0.19");

    for (std::string ok : {"https://example.com/a", "mailto:someone@example.com", "tel:12345"})
        EXPECT_TRUE(call("plugin:opener|open_url", {{"url", ok}}).first) << ok;
    for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "ftp://x.y"})
        EXPECT_FALSE(call("plugin:opener|open_url", {{"url", bad}}).first) << bad;
    EXPECT_EQ(opened.size(), 3u);

    EXPECT_TRUE(call("plugin:window|destroy").first);
    EXPECT_TRUE(window.destroyed);
}

TEST_F(BridgeTest, EventsReachTheAppAndListenersAreCounted) {
    auto id = call("plugin:event|listen", {{"event", "backend-log"}});
    ASSERT_TRUE(id.first);
    EXPECT_EQ(bridge->listeners("backend-log"), 1);
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "backend-log"}, {"payload", {{"level", "info"}}}}).first);
    ASSERT_EQ(events->events().size(), 1u);
    EXPECT_EQ(events->events()[0].first, "backend-log");
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "backend-log"}, {"id", id.second}}).first);
    EXPECT_EQ(bridge->listeners("backend-log"), 0);
}

TEST_F(BridgeTest, FetchStreamsTheBodyAndHonoursTheScope) {
    httplib::Server server;
    server.Get("/stream", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Seen-Origin", req.get_header_value("Origin"));
        res.set_chunked_content_provider("text/plain", [n = 0](size_t, httplib::DataSink& sink) mutable {
            if (n == 3) {
                sink.done();
                return true;
            }
            std::string part = "part" + std::to_string(n++) + ";";
            return sink.write(part.data(), part.size());
        });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
    auto rid = call("plugin:http|fetch", {{"url", url}, {"method", "GET"}, {"headers", json::array({json::array({"Origin", "kestrun-ui://app"})})}});
    ASSERT_TRUE(rid.first) << rid.second;
    auto head = call("plugin:http|fetch_send", {{"rid", rid.second}});
    ASSERT_TRUE(head.first) << head.second;
    EXPECT_EQ(head.second["status"], 200);
    EXPECT_NE(head.second["headers"].dump().find("kestrun-ui://app"), std::string::npos);
    std::string body;
    for (int i = 0; i < 20; ++i) {
        auto part = call("plugin:http|fetch_read_body", {{"rid", rid.second}});
        ASSERT_TRUE(part.first) << part.second;
        std::string b64 = part.second["data"];
        std::string decoded(b64.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        decoded.resize(n < 0 ? 0 : static_cast<size_t>(n));
        while (!b64.empty() && b64.back() == '=') {  // DecodeBlock keeps padding bytes
            b64.pop_back();
            decoded.pop_back();
        }
        body += decoded;
        if (part.second["done"] == true) break;
    }
    EXPECT_EQ(body, "part0;part1;part2;");

    EXPECT_EQ(call("plugin:http|fetch", {{"url", "ftp://127.0.0.1/x"}}),
              std::pair(false, json("url not allowed on the configured scope: ftp://127.0.0.1/x")));
    // A cancelled request answers no more.
    auto second = call("plugin:http|fetch", {{"url", url}});
    EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", second.second}}).first);
    EXPECT_FALSE(call("plugin:http|fetch_send", {{"rid", second.second}}).first);
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace kestrun::host

namespace kestrun::host {
namespace {

// Every granted function answers: with its result where this host has it, "Command {}
// not found" where a module it has lacks the function, "plugin {} not found" where the
// whole module is absent.
TEST_F(BridgeTest, GrantedFunctionsAnswerWhatThisHostCanDo) {
    struct Case {
        std::string name;
        bool ok;
        json answer;
    } cases[] = {
        {"plugin:app|host_version", true, "1.0.19"},
        {"plugin:app|bundle_type", true, nullptr},
        {"plugin:app|register_listener", true, nullptr},
        {"plugin:app|remove_listener", true, nullptr},
        {"plugin:window|get_all_windows", true, json::array({"main"})},
        {"plugin:window|title", true, "Kestrun Drumvale Panel v1.0.19"},
        {"plugin:window|is_resizable", true, true},
        {"plugin:window|is_decorated", true, true},
        {"plugin:window|is_visible", true, true},
        {"plugin:window|is_always_on_top", true, false},
        {"plugin:window|is_maximized", false, "Command plugin:window|is_maximized not found"},
        {"plugin:window|inner_size", false, "Command plugin:window|inner_size not found"},
        {"plugin:window|internal_toggle_maximize", false, "Command plugin:window|internal_toggle_maximize not found"},
        {"plugin:process|restart", false, "Command plugin:process|restart not found"},
        {"plugin:dialog|open", false, "Command plugin:dialog|open not found"},
        {"plugin:fs|read_dir", false, "Command plugin:fs|read_dir not found"},
        {"plugin:fs|scope", false, "Command plugin:fs|scope not found"},
        {"plugin:notification|notify", false, "plugin notification not found"},
        {"plugin:deep-link|get_current", false, "plugin deep-link not found"},
        {"plugin:menu|new", false, "plugin menu not found"},
        {"plugin:tray|new", false, "plugin tray not found"},
        {"plugin:webview|get_all_webviews", false, "plugin webview not found"},
        {"plugin:window|minimize", false, "Command plugin:window|minimize not allowed by ACL"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name), std::pair(c.ok, c.answer)) << c.name;

    // The title follows what the page sets.
    ASSERT_TRUE(call("plugin:window|set_title", {{"title", "Renamed"}}).first);
    EXPECT_EQ(call("plugin:window|title").second, "Renamed");
}

}  // namespace
}  // namespace kestrun::host

/*
 * Drives the host bridge in-process: a fixture builds the app context, wires a Bridge to a
 * recording emitter, a stub window and a lambda that collects opened URLs, and sends it commands
 * by name with JSON arguments. Its call helper blocks until the reply channel has answered, so the
 * tests read as straight sequences. The fetch tests run an HTTP server on a loopback port in a
 * second thread, which is stopped and then joined, since a joinable thread must not be destroyed.
 * Other tests work on real files under the scratch home, or go below the bridge to the scoped file
 * helpers, the address check and the HTTP client.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/commands.h"
#include "base/base64.h"
#include "host/bridge.h"
#include "host/file_scope.h"
#include "host/http_fetch.h"
#include "platform/http_client.h"
#include "support/recording_emitter.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace kestrun::host {
namespace {

// A window whose dialogs answer inside the call itself: message and confirm run their callback
// before they return, so no event loop has to turn for a reply. The public fields let a test
// choose the next answer and read what the bridge asked for.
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
        // The text is stored before the callback runs, because the callback may release the thread
        // that waits for the reply and then reads the list.
        shown.push_back(text);
        done(answer);
    }
    void exit(int) override {}
    std::string title;
    bool destroyed = false;
    bool answer = true;
    // Message and confirm texts share one list in call order, so a test can compare the sequence
    // across both kinds.
    std::vector<std::string> shown;
};

// Members are destroyed in reverse order of declaration, so bridge, declared last, goes before the
// context, window and dispatcher it was built from. Keep it last when adding members.
class BridgeTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        auto built = build_app_context(embedded_frontend());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null bridge.
        ASSERT_TRUE(built) << built.error();
        context = std::make_unique<AppContext>(std::move(*built));
        bridge = std::make_unique<Bridge>(*context, dispatcher, App{events}, window,
                                          BridgeOptions{[this](const std::string& url) -> Status {
                                              // Records the URL and reports success with a default
                                              // Status; nothing is launched on the machine that
                                              // runs the tests.
                                              opened.push_back(url);
                                              return {};
                                          }});
    }
    // {ok, value or error}
    std::pair<bool, json> call(const std::string& name, json args = json::object(), Caller caller = {}) {
        // The reply callback captures this local promise by reference, which holds because the
        // function does not return before get() has the answer. A reply that never comes keeps the
        // test waiting here.
        std::promise<std::pair<bool, json>> answer;
        auto f = answer.get_future();
        bridge->call(name, std::move(args), caller, ReplyChannel([&](bool ok, std::string text) {
                         // Replies arrive as JSON text, errors included, so tests compare an error
                         // with a JSON string such as json("forbidden path: ...") and not with a
                         // plain std::string.
                         answer.set_value({ok, json::parse(text)});
                     }));
        return f.get();
    }
    // Only names the folder and does not create it; the round-trip test relies on it being absent
    // at first.
    std::string conversations() const { return (home() / ".drumvale/conversations").string(); }

    Dispatcher dispatcher{command_table()};
    // Shared with the App given to the bridge, so events emitted through the bridge can be read
    // back from the same object.
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    FakeWindow window;
    std::vector<std::string> opened;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, OwnCommandsSkipTheCapabilityEvenFromRemoteContent) {
    EXPECT_EQ(call("test_invoke").second, "Invoke is working!");
    // The false in Caller marks the content as remote. The same function succeeds two lines
    // further down with the default caller, so it is the caller that is refused here, not the
    // function.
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
    // A path in the scope that does not exist yet is answered with false. A refusal would put an
    // error string in second and fail this comparison.
    EXPECT_EQ(call("plugin:fs|exists", {{"path", conversations()}}).second, false);
    // The recursive flag matters: the parent folder was just shown to be missing, so more than one
    // level has to be created.
    EXPECT_TRUE(call("plugin:fs|mkdir", {{"path", folder.second}, {"recursive", true}}).first);
    const std::string file = conversations() + "/dev-1/messages.jsonl";
    EXPECT_TRUE(call("plugin:fs|write_text_file", {{"path", file}, {"contents", "{\"a\":1}\n"}}).first);
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}}).second, "{\"a\":1}\n");
    EXPECT_EQ(call("plugin:fs|exists", {{"path", file}}).second, true);

    // This file sits beside the conversations folder under the same .drumvale parent, so it shows
    // that the scope starts at conversations and not one level higher.
    const std::string outside = (home() / ".drumvale/drumvale.json").string();
    EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", outside}, {"contents", "x"}}),
              std::pair(false, json("forbidden path: " + outside)));
    // The refusal has to come before the file is opened for writing, or an empty file would be
    // left behind.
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

    // One URL for each accepted form: web, mail and telephone.
    for (std::string ok : {"https://example.com/a", "mailto:someone@example.com", "tel:12345"})
        EXPECT_TRUE(call("plugin:opener|open_url", {{"url", ok}}).first) << ok;
    for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "ftp://x.y"})
        EXPECT_FALSE(call("plugin:opener|open_url", {{"url", bad}}).first) << bad;
    // Three URLs were accepted and four refused: a refused one must not reach the opener callback
    // at all.
    EXPECT_EQ(opened.size(), 3u);

    EXPECT_TRUE(call("plugin:window|destroy").first);
    EXPECT_TRUE(window.destroyed);
}

TEST_F(BridgeTest, EventsReachTheAppAndListenersAreCounted) {
    // The id returned by listen is what unlisten needs below; the count for the event name goes
    // from 1 back to 0.
    auto id = call("plugin:event|listen", {{"event", "backend-log"}});
    ASSERT_TRUE(id.first);
    EXPECT_EQ(bridge->listeners("backend-log"), 1);
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "backend-log"}, {"payload", {{"level", "info"}}}}).first);
    // Fatal on purpose, because the next line indexes the first event.
    ASSERT_EQ(events->events().size(), 1u);
    EXPECT_EQ(events->events()[0].first, "backend-log");
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "backend-log"}, {"id", id.second}}).first);
    EXPECT_EQ(bridge->listeners("backend-log"), 0);
}

TEST_F(BridgeTest, FetchStreamsTheBodyAndHonoursTheScope) {
    httplib::Server server;
    server.Get("/stream", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Seen-Origin", req.get_header_value("Origin"));
        // The provider is called until it signals the end. The counter n lives in the lambda, made
        // anew for each response: calls with n at 0, 1 and 2 write "part0;", "part1;" and
        // "part2;", and the fourth call finds 3 and finishes.
        res.set_chunked_content_provider("text/plain", [n = 0](size_t, httplib::DataSink& sink) mutable {
            if (n == 3) {
                sink.done();
                return true;
            }
            std::string part = "part" + std::to_string(n++) + ";";
            return sink.write(part.data(), part.size());
        });
    });
    // Binding comes before the thread starts, so the port number is known when the URL is put
    // together.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
    // A fetch takes three steps joined by the rid: fetch registers the request, fetch_send returns
    // status and headers, fetch_read_body returns the body in pieces. The headers are [name,
    // value] pairs built with json::array, because the JSON library would turn a plain braced list
    // of such pairs into an object.
    auto rid = call("plugin:http|fetch", {{"url", url}, {"method", "GET"}, {"headers", json::array({json::array({"Origin", "kestrun-ui://app"})})}});
    ASSERT_TRUE(rid.first) << rid.second;
    auto head = call("plugin:http|fetch_send", {{"rid", rid.second}});
    ASSERT_TRUE(head.first) << head.second;
    EXPECT_EQ(head.second["status"], 200);
    // The server copied the Origin it received into X-Seen-Origin, so finding the value here
    // proves that the header set by the page was sent.
    EXPECT_NE(head.second["headers"].dump().find("kestrun-ui://app"), std::string::npos);
    std::string body;
    // The limit of 20 reads turns a body that never reports its end into a failed comparison
    // instead of an endless loop. Where the pieces are cut is left open; only the joined text is
    // compared.
    for (int i = 0; i < 20; ++i) {
        auto part = call("plugin:http|fetch_read_body", {{"rid", rid.second}});
        ASSERT_TRUE(part.first) << part.second;
        std::string b64 = part.second["data"];
        // Each piece is decoded by itself, since joined base64 could carry padding in the middle.
        // It is appended before done is looked at, so data arriving together with the end mark
        // still counts.
        auto decoded = decode_base64(b64);
        ASSERT_TRUE(decoded) << decoded.error();
        body += *decoded;
        if (part.second["done"] == true) break;
    }
    EXPECT_EQ(body, "part0;part1;part2;");

    // A URL outside the scope fails at this first step, before there is a rid to send.
    EXPECT_EQ(call("plugin:http|fetch", {{"url", "ftp://127.0.0.1/x"}}),
              std::pair(false, json("url not allowed on the configured scope: ftp://127.0.0.1/x")));
    // A cancelled request answers no more.
    auto second = call("plugin:http|fetch", {{"url", url}});
    EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", second.second}}).first);
    EXPECT_FALSE(call("plugin:http|fetch_send", {{"rid", second.second}}).first);
    // Stopping makes listen_after_bind return, without which the join would wait forever.
    server.stop();
    serving.join();
}

// The scope is checked on the path, then used: a folder of the scope swapped for a link in
// between must not carry the write outside.
TEST_F(BridgeTest, FileScopeRefusesAFolderSwappedForALinkAfterTheCheck) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(conversations()) / "dev-1";
    const fs::path outside = home() / "outside";
    fs::create_directories(folder);
    // Starts empty and serves as the detector: anything that appears in it was written through the
    // link.
    fs::create_directories(outside);
    const std::string file = (folder / "messages.jsonl").string();

    // Takes two steps, so for a moment the folder name does not exist. A concurrent write can
    // therefore meet the real folder, no folder or the link.
    auto swap_in_link = [&] {
        fs::rename(folder, fs::path(conversations()) / "dev-1.real");
        fs::create_directory_symlink(outside, folder);
    };
    auto swap_back = [&] {
        // Removing a symlink deletes the link and not the folder it points to; the name must be
        // free again before the real folder moves back.
        fs::remove(folder);
        fs::rename(fs::path(conversations()) / "dev-1.real", folder);
    };

    // The window itself, made wide: checked, then swapped, then written.
    Scope scope{{"$HOME/.drumvale/conversations", "$HOME/.drumvale/conversations/**"}, {}};
    // Both paths are resolved while the folder is real. The media folder does not exist yet, and
    // resolving it must succeed all the same.
    auto checked = resolve_scoped_path(scope, file);
    auto media = resolve_scoped_path(scope, (folder / "media").string());
    ASSERT_TRUE(checked && media);
    swap_in_link();
    // The results of the earlier check are used after the swap, so each operation has to notice
    // the link by itself. Even the existence query must fail, not answer for the folder outside.
    EXPECT_FALSE(write_text_in_scope(*checked, "x"));
    EXPECT_FALSE(read_text_in_scope(*checked));
    EXPECT_FALSE(exists_in_scope(*checked));
    EXPECT_FALSE(make_folder_in_scope(*media, true));
    swap_back();
    EXPECT_TRUE(fs::is_empty(outside));

    // The race as it happens: one thread swapping, the page writing meanwhile.
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // The flag is tested only between full rounds, so the thread always ends with the real
        // folder back in place.
        while (!done) {
            swap_in_link();
            std::this_thread::yield();
            swap_back();
        }
    });
    int written = 0;
    // Adds 1 for each accepted write. Refused writes are expected here and are not failures, as
    // the name may be a link or missing at that moment.
    for (int i = 0; i < 500; ++i) written += call("plugin:fs|write_text_file", {{"path", file}, {"contents", "y"}}).first;
    done = true;
    swapper.join();
    // The streamed text is evaluated only when the check fails, that is when the folder has an
    // entry, so the iterator is not dereferenced on an empty folder.
    EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
    EXPECT_GT(written, 0);  // the writes that met the real folder went through
}

// A fifo or a socket where the conversation store keeps its files is refused at once, for
// reading and for writing, instead of holding a worker until something writes to it. A
// file there with a second name outside (a hard link) is replaced by a write: the outside
// name keeps its content.
TEST_F(BridgeTest, SpecialFilesAndHardLinksInTheScope) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const fs::path folder = fs::path(conversations()) / "dev-1";
    fs::create_directories(folder);
    const fs::path fifo = folder / "messages.jsonl";
    ASSERT_TRUE(testing::make_fifo(fifo));
    ASSERT_TRUE(testing::make_socket_file(folder / "metadata.json"));
    for (const fs::path& path : {fifo, folder / "metadata.json"}) {
        // The presence of contents selects the write function, its absence the read function: two
        // paths with two argument sets make four calls.
        for (const json& args : {json{{"path", path.string()}}, json{{"path", path.string()}, {"contents", "x"}}}) {
            const std::string function = args.contains("contents") ? "plugin:fs|write_text_file" : "plugin:fs|read_text_file";
            // Opening a fifo normally blocks until the other end is opened, and call itself has no
            // time limit, so the bridge is asked under a bound of ten seconds. An empty answer
            // means it was still waiting.
            auto answer =
                testing::answer_within(10s, [&] { return call(function, args); }, [&] { testing::release_fifo(fifo); });
            ASSERT_TRUE(answer) << function << " waited on " << path;
            EXPECT_EQ(*answer, std::pair(false, json("failed to open file at path: " + path.string() +
                                                     " with error: not a regular file")))
                << function;
        }
    }

    const fs::path twin = home() / "twin.jsonl";
    testing::write_text(twin, "the outside file");
    const fs::path linked = folder / "linked.jsonl";
    // Now one file has two names, one inside the scope and one outside, and its link count is 2.
    fs::create_hard_link(twin, linked);
    EXPECT_TRUE(call("plugin:fs|write_text_file", {{"path", linked.string()}, {"contents", "new"}}).first);
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", linked.string()}}).second, "new");
    EXPECT_EQ(testing::slurp(twin), "the outside file");
    // The count fell from 2 to 1: the write put a new file under the inside name. Writing in place
    // would have kept the count and changed the outside content.
    EXPECT_EQ(fs::hard_link_count(twin), 1u);
}

// Redirects are followed one hop at a time and each hop must stay in the scope and off
// link-local addresses.
TEST_F(BridgeTest, FetchFollowsRedirectsOnlyWithinTheScope) {
    httplib::Server server;
    server.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("landed;auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    server.Get(R"(/to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", req.matches[1].str());
    });
    // Redirects to itself, so only a limit on the number of hops can end the request.
    server.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "/loop");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    auto fetch = [&](const std::string& url, json headers = json::array()) {
        auto rid = call("plugin:http|fetch", {{"url", url}, {"headers", headers}});
        // Registering must succeed for all cases, as each first URL is plain http; the refusals
        // tested here come from fetch_send. EXPECT is used because ASSERT cannot return from a
        // lambda that yields a value.
        EXPECT_TRUE(rid.first) << rid.second;
        return call("plugin:http|fetch_send", {{"rid", rid.second}});
    };
    // The last case names a link-local address directly, so the address rule is tested on the
    // first hop as well as after a redirect.
    struct Case {
        std::string url;
        std::string error;  // empty: answered
    } cases[] = {
        {base + "/to/" + "/ok", ""},
        {base + "/to/" + "ftp://127.0.0.1/x", "url not allowed on the configured scope: ftp://127.0.0.1/x"},
        {base + "/to/" + "file:///etc/passwd", "url not allowed on the configured scope: file:///etc/passwd"},
        {base + "/to/" + "http://169.254.169.254/latest/meta-data/", "the address 169.254.169.254 is not allowed"},
        {base + "/to/" + "http://[fe80::1]/", "the address fe80::1 is not allowed"},
        {base + "/loop", "too many redirects"},
        {"http://169.254.169.254/", "the address 169.254.169.254 is not allowed"},
    };
    for (const auto& c : cases) {
        auto head = fetch(c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(head.first) << c.url << ": " << head.second;
            EXPECT_EQ(head.second["status"], 200) << c.url;
            // The reported url is that of the last hop, not the one that was requested.
            EXPECT_EQ(head.second["url"], base + "/ok");
        } else {
            EXPECT_EQ(head, std::pair(false, json(c.error))) << c.url;
        }
    }
    server.stop();
    serving.join();
}

TEST_F(BridgeTest, FetchRefusesTheHeadersBrowsersForbid) {
    // The mixed spellings show that names are matched without regard to case, while the error
    // repeats the name as it was given. The expected text is about the header and not about
    // connecting to port 1, so this check has to come first.
    for (const char* name : {"Host", "content-length", "Connection", "TRANSFER-ENCODING"}) {
        auto rid = call("plugin:http|fetch", {{"url", "http://127.0.0.1:1/"}, {"headers", json::array({json::array({name, "x"})})}});
        ASSERT_TRUE(rid.first);
        EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rid.second}}),
                  std::pair(false, json(std::string("forbidden header: ") + name)));
    }
}

TEST(FetchAddresses, LinkLocalAndMetadataAddressesAreForbidden) {
    struct Case {
        const char* address;
        bool forbidden;
    } cases[] = {
        {"169.254.169.254", true}, {"169.254.0.1", true},   {"169.253.1.1", false}, {"127.0.0.1", false},
        {"10.0.0.1", false},       {"fe80::1", true},       {"FEBF::1", true},      {"fec0::1", false},
        {"::1", false},            {"::ffff:169.254.169.254", true}, {"fd00:ec2::254", true}, {"example.com", false},
        {"1169.254.1.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_forbidden_fetch_address(c.address), c.forbidden) << c.address;
}

// The address check is made on the address connected to, after the name is resolved.
TEST(FetchAddresses, TheCheckSeesTheResolvedAddress) {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    std::vector<std::string> asked;
    platform::HttpRequest request;
    request.url = "http://localhost:" + std::to_string(port) + "/";
    // Through a proxy the connected address would be the proxy's, and the callback would not be
    // asked about the server.
    request.proxy = platform::HttpProxy::Never;
    request.allow_address = [&](std::string_view address) {
        asked.emplace_back(address);
        return address != "127.0.0.1";
    };
    auto answer = platform::http_request(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "the address 127.0.0.1 is not allowed");
    // Searches the list instead of comparing it whole, because localhost may also resolve to other
    // addresses, such as ::1.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "127.0.0.1"), asked.end());
    // Without a callback the same request succeeds, which proves that the refusal came from the
    // callback and not from the server.
    request.allow_address = nullptr;
    EXPECT_TRUE(platform::http_request(request));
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
    // Functions are called without arguments. The title row does not come from FakeWindow::title,
    // which is empty until set_title runs. The minimize row is the one that is not granted, hence
    // the ACL text where the other failures say "not found".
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

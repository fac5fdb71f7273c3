/*
 * Runs the loopback server on its own thread and talks to it over real HTTP, as the page in a
 * browser would. The fixture waits for the server to report its address, then keeps the port and
 * key that the tests build their requests from. Commands go as JSON posts and are judged twice: by
 * the HTTP status for access, and by the ok, value and error fields for the command's own outcome.
 * Further tests cover the served page, the stored Brotli files and the event stream, and the last
 * one checks the address parser without a server.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "app/commands.h"
#include "host/app_context.h"
#include "host/loopback_server.h"
#include "support/http_test_client.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;

// One server per test, with run() on `thread` while the test body sends requests. `exit_code` is
// written by that thread, so read it only after a join. It starts at -1, so a 0 shows that run()
// returned.
class LoopbackTransport : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        auto built = build_app_context(embedded_frontend());
        ASSERT_TRUE(built) << built.error();
        context = std::make_unique<AppContext>(std::move(*built));
        context->commands = command_table;
        std::promise<std::string> ready;
        auto url = ready.get_future();
        LoopbackOptions options;
        // The callback holds a reference to a promise on this stack frame, so SetUp must not
        // return before it has fired; url.get() below waits for that.
        options.on_ready = [&ready](const std::string& u) { ready.set_value(u); };
        server = std::make_unique<LoopbackServer>(*context, options);
        thread = std::thread([this] { exit_code = server->run(); });
        address = url.get();
        port = server->port();
        key = server->key();
    }
    // stop() comes before join(), which would otherwise wait for a run() that has no reason to
    // return. The join is unconditional, so every test must leave `thread` joinable.
    void TearDown() override {
        server->stop(0);
        thread.join();
        ScratchEnv::TearDown();
    }
    httplib::Result invoke(const std::string& body, httplib::Headers headers) {
        auto client = testing::http_test_client(port);
        return client.Post("/__bridge/invoke", headers, body, "application/json");
    }
    httplib::Headers with_key() { return {{"X-Kestrun-Key", key}}; }

    std::unique_ptr<AppContext> context;
    std::unique_ptr<LoopbackServer> server;
    std::thread thread;
    std::string address, key;
    int port = 0;
    int exit_code = -1;
};

// A large selection goes to the zip command in browser mode as in the window: 20,000
// workspace paths, a body past the ordinary call's limit, reach the command (which then
// finds the first file missing: reading 20,000 files is the workspace tests' part).
TEST_F(LoopbackTransport, TwentyThousandPathsReachTheZipCommand) {
    // The 60-character folder makes the body large: each path has at least 72 characters with
    // "report-0.txt", so 20,000 of them exceed 1.4 million bytes.
    const auto folder = home() / ".drumvale" / "workspace" / "from-ai" / std::string(60, 'f');
    fs::create_directories(folder);
    json paths = json::array();
    for (int i = 0; i < 20000; ++i) paths.push_back((folder / ("report-" + std::to_string(i) + ".txt")).string());
    const std::string body =
        json{{"cmd", "zip_workspace_files"}, {"args", {{"filePaths", paths}, {"zipFilename", "files.zip"}}}}.dump();
    ASSERT_GT(body.size(), kInvokeBodyLimit) << "a body the ordinary limit refuses";
    auto headers = with_key();
    headers.emplace("X-Kestrun-Command", "zip_workspace_files");  // as the page's transport sends it
    auto answer = invoke(body, headers);
    ASSERT_TRUE(answer);
    // A command that fails is still a 200: the transport did its work, and the failure is told by
    // "ok": false in the body.
    ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 200);
    const auto envelope = json::parse(answer->body);
    EXPECT_EQ(envelope["ok"], false);
    const auto error = envelope["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("File not found: " + paths[0].get<std::string>() + " (")) << error;
}

TEST_F(LoopbackTransport, PrintsTheAddressWithAFreshLongKey) {
    // The key stands after the '#', and browsers do not send that part of an address in their
    // requests.
    EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(port) + "/#key=" + key);
    EXPECT_GE(key.size(), 32u);  // at least 128 bits in hex
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(LoopbackTransport, AnswersCommandsAndHostFunctionsWithTheKey) {
    auto answer = invoke(R"({"cmd":"test_invoke","args":{}})", with_key());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse(answer->body), json::parse(R"({"ok":true,"value":"Invoke is working!"})"));

    // This call leaves out "args" and still gets as far as the command lookup.
    answer = invoke(R"({"cmd":"no_such_command"})", with_key());
    EXPECT_EQ(json::parse(answer->body), json::parse(R"({"ok":false,"error":"Command no_such_command not found"})"));

    answer = invoke(R"({"cmd":"plugin:app|name"})", with_key());
    EXPECT_EQ(json::parse(answer->body)["value"], "Kestrun Drumvale Panel");
    // The refusals differ in wording: a whole plugin that is not found, a command not found under
    // its plugin, and a command not allowed by the ACL.
    answer = invoke(R"({"cmd":"plugin:notification|notify"})", with_key());
    EXPECT_EQ(json::parse(answer->body)["error"], "plugin notification not found");
    answer = invoke(R"({"cmd":"plugin:deep-link|get_current"})", with_key());
    EXPECT_EQ(json::parse(answer->body)["error"], "plugin deep-link not found");
    answer = invoke(R"({"cmd":"plugin:fs|scope"})", with_key());
    EXPECT_EQ(json::parse(answer->body)["error"], "Command plugin:fs|scope not found");
    answer = invoke(R"({"cmd":"plugin:process|spawn"})", with_key());
    EXPECT_EQ(json::parse(answer->body)["error"], "Command plugin:process|spawn not allowed by ACL");
}

TEST_F(LoopbackTransport, RefusesAWrongKeyOrHostAndRunsNothing) {
    const std::string emit = R"({"cmd":"plugin:event|emit","args":{"event":"x"}})";
    // The wrong key differs from the real one in its last digit alone: a final 'a' becomes 'b',
    // and any other digit becomes 'a'. The two Host cases carry the right key, so the Host header
    // alone must refuse them, down to its port number.
    struct Case {
        httplib::Headers headers;
        const char* what;
    } cases[] = {
        {{}, "no key"},
        {{{"X-Kestrun-Key", ""}}, "empty key"},
        {{{"X-Kestrun-Key", key.substr(0, key.size() - 1) + (key.back() == 'a' ? "b" : "a")}}, "wrong key"},
        {{{"X-Kestrun-Key", key}, {"Host", "evil.example:" + std::to_string(port)}}, "foreign host"},
        {{{"X-Kestrun-Key", key}, {"Host", "127.0.0.1:1"}}, "other port"},
    };
    for (const auto& c : cases) {
        auto answer = invoke(emit, c.headers);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, 403) << c.what;
    }
    auto client = testing::http_test_client(port);
    // The event stream takes its key in the query, since a browser's EventSource cannot set
    // request headers.
    EXPECT_EQ(client.Get("/__bridge/events?key=nope")->status, 403);
    EXPECT_EQ(client.Get("/", {{"Host", "rebound.example"}})->status, 403);
    // The page itself needs no key, only an accepted Host; localhost with the real port counts as
    // one.
    auto page = client.Get("/", {{"Host", "localhost:" + std::to_string(port)}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST_F(LoopbackTransport, ServesThePageWithTheInterfaceFirstAndAPolicy) {
    auto client = testing::http_test_client(port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto interface = page->body.find("/__bridge/host.js");
    ASSERT_NE(interface, std::string::npos);
    EXPECT_LT(interface, page->body.find("<script type=\"module\""));
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    auto script = client.Get("/__bridge/host.js");
    ASSERT_TRUE(script);
    EXPECT_NE(script->body.find("__KESTRUN_HOST__"), std::string::npos);
    EXPECT_EQ(client.Get("/missing.js")->status, 404);
}

// The front end's files leave as stored: Brotli to a client that takes it, else the
// original bytes once decompressed; nothing is compressed while serving.
TEST_F(LoopbackTransport, SendsTheStoredBrotliOrTheOriginalBytesNeverRecompressed) {
    const auto& files = embedded_frontend().files;
    const auto script = std::ranges::find_if(files, [](const EmbeddedFile& f) { return f.path.ends_with(".js"); });
    ASSERT_NE(script, files.end());
    const auto dist = std::filesystem::path(KESTRUN_TESTS_SOURCE_DIR) / "../dist";
    // The stored path starts with a slash, which is cut off because joining an absolute path would
    // replace `dist` instead of extending it.
    const std::string original = testing::slurp(dist / std::string(script->path).substr(1));
    struct Case {
        std::string accept_encoding;
        std::string body;
        std::string content_encoding;
    } cases[] = {
        {"", original, ""},
        {"gzip, deflate", original, ""},
        {"gzip, br;q=0", original, ""},
        {"gzip, deflate, br", std::string(script->compressed), "br"},
        {"br;q=0.5", std::string(script->compressed), "br"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Accept-Encoding: " + c.accept_encoding);
        auto client = testing::http_test_client(port);
        // Without this the client could unpack the body, and the stored Brotli bytes could not be
        // compared.
        client.set_decompress(false);
        httplib::Headers headers;
        if (!c.accept_encoding.empty()) headers.emplace("Accept-Encoding", c.accept_encoding);
        auto reply = client.Get(std::string(script->path), headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->get_header_value("Content-Encoding"), c.content_encoding);
        // A missing header and an empty one both read as "", so the count tells them apart, and it
        // catches a header sent twice.
        EXPECT_EQ(reply->get_header_value_count("Content-Encoding"), c.content_encoding.empty() ? 0u : 1u);
        // Plain answers need Vary as well, or a shared cache could hand one client's encoding to
        // another.
        EXPECT_EQ(reply->get_header_value("Vary"), "Accept-Encoding");
        EXPECT_EQ(reply->get_header_value("Content-Type"), script->mime);
        EXPECT_TRUE(reply->body == c.body) << "the body differs (" << reply->body.size() << " bytes, expected "
                                           << c.body.size() << ")";
    }
    // The page carries the interface: always sent plain, whatever the client takes.
    auto client = testing::http_test_client(port);
    client.set_decompress(false);
    auto page = client.Get("/", {{"Accept-Encoding", "br, gzip"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Encoding"), "");
    EXPECT_NE(page->body.find("/__bridge/host.js"), std::string::npos);
}

TEST_F(LoopbackTransport, StreamsEventsAndClosesWhenThePageDestroysTheWindow) {
    std::promise<std::string> got;
    std::thread reader([&] {
        auto client = testing::http_test_client(port);
        std::string seen;
        bool done = false;
        client.Get("/__bridge/events?key=" + key, [&](const char* data, size_t size) {
            seen.append(data, size);
            // Pieces are gathered because an event may arrive split. The reader is done once a
            // "data: " line is followed by a blank line; returning false then ends the request.
            if (!done && seen.find("\n\ndata") == std::string::npos && seen.find("data: ") != std::string::npos &&
                seen.find("\n\n", seen.find("data: ")) != std::string::npos) {
                done = true;
                got.set_value(seen);
                return false;
            }
            return true;
        });
        // If the stream ends early, the promise is still set, or the loop below would go on
        // forever. `done` prevents a second set_value, which would throw.
        if (!done) got.set_value(seen);
    });
    // The stream is attached once its first comment arrives; emit until it is seen.
    auto future = got.get_future();
    // Several copies of the event may be sent; that does no harm, as the check looks for one whole
    // block.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        invoke(R"({"cmd":"plugin:event|emit","args":{"event":"install-progress","payload":{"progress":5}}})", with_key());
    reader.join();
    EXPECT_NE(future.get().find("event: install-progress\ndata: {\"progress\":5}\n\n"), std::string::npos);

    auto answer = invoke(R"({"cmd":"plugin:window|destroy"})", with_key());
    ASSERT_TRUE(answer);
    // Nothing has called stop() here, so this join returns only if destroying the window made
    // run() end.
    thread.join();
    EXPECT_EQ(exit_code, 0);
    // TearDown joins again, and joining a finished, already joined thread throws; an empty thread
    // takes its place.
    thread = std::thread([] {});
}

TEST(ServeUiAddress, AcceptsLoopbackOnly) {
    EXPECT_EQ(parse_serve_ui_address("127.0.0.1:8080")->port, 8080);
    // The name is turned into the numeric address, and port 0 is accepted, which by socket
    // convention lets the system choose.
    EXPECT_EQ(parse_serve_ui_address("localhost:0")->host, "127.0.0.1");
    EXPECT_EQ(parse_serve_ui_address("127.0.0.1:65535")->port, 65535);
    // Besides foreign hosts, these cover a missing or empty port, trailing letters, and 65536, one
    // past the highest port accepted above.
    for (auto bad : {"0.0.0.0:80", "192.168.1.2:80", "example.com:80", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000",
                     "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:80x"})
        EXPECT_FALSE(parse_serve_ui_address(bad)) << bad;
    // The port is a whole decimal number, as every number the panel reads as text.
    for (std::string port : {" 80", "+80", "-0"})
        EXPECT_EQ(parse_serve_ui_address("127.0.0.1:" + port).error(), "--serve-ui: bad port " + port) << port;
}

}  // namespace
}  // namespace kestrun::host

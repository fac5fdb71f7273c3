/*
 * Pins down how embedded, Brotli-packed front-end files become answers for two transports, a
 * WebKit window and HTTP, and how the page then talks to the program. The fixture builds a small
 * front end in memory and asks a PageProtocol for paths, comparing body, type and headers whole.
 * Further tests cover the helpers around it: the script interface with its settings and key, the
 * connect policy, invoke requests and their reply envelopes, and event framing for each transport.
 * Expected texts are spelled out byte for byte, so a change of order or escaping fails as well.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>

#include "host/page_protocol.h"
#include "host/page_security.h"
#include "host/page_settings.h"
#include "shell/dispatcher.h"
#include "shell/events.h"
#include "support/recording_emitter.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Packs the text in one call, into a buffer sized for the encoder's worst case.
std::string brotli(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    // Goes in as the room in `out` and comes back as the number of bytes written.
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    // Cuts the unused room off; without this the zero bytes after the compressed data would count
    // as part of the stored file.
    out.resize(size);
    return out;
}

// A front end of three files: the page, a style sheet and a damaged script.
class PageProtocolTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        // Values from the shell that runs the tests would otherwise show up in the policy and the
        // page settings, which the tests compare with built-in defaults.
        for (const char* name :
             {"KESTRUN_SERVICE_BASE_URL", "KESTRUN_APP_ORIGIN", "KESTRUN_POINTS_STORE_API_URL", "KESTRUN_POINTS_STORE_URL",
              "KESTRUN_CHAIN_RPC_NODES", "KESTRUN_POINT_TOKEN_ADDRESS", "KESTRUN_POINTS_SPENDER", "KESTRUN_CHAIN_ID",
              "KESTRUN_CHAIN_RECEIPT_WAIT_MS", "KESTRUN_BRIDGE_FIRST_CONTENT_WAIT_MS", "KESTRUN_BRIDGE_QUEUE_PROBE_MS",
              "KESTRUN_GATEWAY_STATUS_POLL_MS", "KESTRUN_SIGN_IN_CHALLENGE"})
            unsetenv(name);
    }

    // The order of these members matters: C++ initializes them as declared, and the packed texts,
    // `files` and `frontend` each read members above them.
    const std::string page = "<!doctype html><html><head><title>Panel</title></head><body></body></html>";
    const std::string css = "body { margin: 0 }";
    const std::string page_z = brotli(page);
    const std::string css_z = brotli(css);
    // Entries stand in ascending path order. The last number is the size of the plain text, not of
    // the stored bytes; the damaged script gives 10, the length of its own text, which does not
    // unpack as Brotli.
    const std::array<EmbeddedFile, 3> files{{
        {"/app.css", "text/css; charset=utf-8", css_z, css.size()},
        {"/broken.js", "text/javascript; charset=utf-8", "not brotli", 10},
        {"/index.html", "text/html; charset=utf-8", page_z, page.size()},
    }};
    // The single quotes are part of the entry, since the policy takes it as it stands: script-src
    // 'self' 'sha256-abc='.
    const std::array<std::string_view, 1> hashes{"'sha256-abc='"};
    const EmbeddedFrontend frontend{files, hashes};
    const std::string origin = "http://127.0.0.1:5000";

    // The policy a transport's protocol sends with the files it serves.
    std::string served_policy(Transport transport, std::string_view self_origin) const {
        // The style sheet is asked for because the policy comes only with files that are served;
        // the 404 and 500 answers carry no headers.
        const auto asset = PageProtocol(frontend, transport, self_origin).asset("/app.css");
        for (const auto& [name, value] : asset.headers)
            if (name == "Content-Security-Policy") return value;
        // ADD_FAILURE records the failure and goes on, so it can stand in a function that returns
        // a value, where FAIL() would not compile.
        ADD_FAILURE() << "no Content-Security-Policy header";
        return "";
    }
};

TEST_F(PageProtocolTest, PolicyNamesThePageTheGatewayAndTheService) {
    // Compared as one string, so the order of directives and sources counts too. In connect-src
    // both loopback ports and the first https origin appear once for requests and once for sockets
    // (ws or wss), while the last origin is listed for https only.
    EXPECT_EQ(served_policy(Transport::Http, origin),
              "default-src 'self' http://127.0.0.1:5000; script-src 'self' 'sha256-abc='; style-src 'self' "
              "'unsafe-inline'; img-src 'self' http://127.0.0.1:5000 data: blob: https:; font-src 'self' "
              "http://127.0.0.1:5000 data:; connect-src 'self' http://127.0.0.1:5000 http://127.0.0.1:18789 "
              "ws://127.0.0.1:18789 http://127.0.0.1:18791 ws://127.0.0.1:18791 https://api.kestrun.ai "
              "wss://api.kestrun.ai https://api.tarnquill.com; object-src 'none'; base-uri 'none'; form-action 'none'");
}

TEST_F(PageProtocolTest, ServesEachFileWithItsTransportsMarkupAndHeaders) {
    // Both policies come from the protocol itself, so the table below checks where a policy is
    // put, not its wording.
    const std::string web_csp = served_policy(Transport::WebKit, "kestrun-ui://app");
    const std::string http_csp = served_policy(Transport::Http, origin);
    // The window's page carries the policy in its markup as well as in the header; over HTTP the
    // head gets the bridge script instead.
    const std::string meta = "<head>\n<meta http-equiv=\"Content-Security-Policy\" content=\"" + web_csp + "\">";
    const std::string script = "<head>\n<script src=\"/__bridge/host.js\"></script>";
    // Replaces the 6 characters of "<head>", so the text passed in has to begin with that tag
    // again.
    auto with_head = [&](const std::string& head) {
        std::string out = page;
        return out.replace(out.find("<head>"), 6, head);
    };
    // The rows also fix the edges: "/" and a path with a query or fragment both give the page, an
    // unknown path and one with ".." are equally not found, and error answers are plain text
    // without headers. Over HTTP the style sheet carries Vary even when sent plain, because the
    // same address can answer with other bytes to another client.
    struct Case {
        Transport transport;
        std::string path;
        int status;
        std::string body;
        std::string mime;
        Headers headers;
        // Last and defaulted, so only the rows about Brotli need to name it.
        bool client_takes_brotli = false;
    } cases[] = {
        {Transport::WebKit, "/index.html", 200, with_head(meta), "text/html; charset=utf-8",
         {{"Content-Security-Policy", web_csp}, {"X-Content-Type-Options", "nosniff"}}},
        {Transport::Http, "/", 200, with_head(script), "text/html; charset=utf-8",
         {{"Cache-Control", "no-store"}, {"Content-Security-Policy", http_csp}, {"X-Content-Type-Options", "nosniff"}}},
        {Transport::Http, "/?lang=en#key=abc", 200, with_head(script), "text/html; charset=utf-8",
         {{"Cache-Control", "no-store"}, {"Content-Security-Policy", http_csp}, {"X-Content-Type-Options", "nosniff"}}},
        {Transport::WebKit, "/app.css", 200, css, "text/css; charset=utf-8",
         {{"Content-Security-Policy", web_csp}, {"X-Content-Type-Options", "nosniff"}}},
        {Transport::Http, "/app.css", 200, css, "text/css; charset=utf-8",
         {{"Vary", "Accept-Encoding"}, {"Content-Security-Policy", http_csp}, {"X-Content-Type-Options", "nosniff"}}},
        // A client that takes Brotli gets the stored bytes; the page always goes plain (its
        // head differs from what is stored), and so does everything in the window.
        {Transport::Http, "/app.css", 200, css_z, "text/css; charset=utf-8",
         {{"Content-Encoding", "br"}, {"Vary", "Accept-Encoding"}, {"Content-Security-Policy", http_csp},
          {"X-Content-Type-Options", "nosniff"}},
         true},
        {Transport::Http, "/", 200, with_head(script), "text/html; charset=utf-8",
         {{"Cache-Control", "no-store"}, {"Content-Security-Policy", http_csp}, {"X-Content-Type-Options", "nosniff"}},
         true},
        {Transport::WebKit, "/app.css", 200, css, "text/css; charset=utf-8",
         {{"Content-Security-Policy", web_csp}, {"X-Content-Type-Options", "nosniff"}},
         true},
        {Transport::WebKit, "/missing.js", 404, "not found", "text/plain", {}},
        {Transport::Http, "/../index.html", 404, "not found", "text/plain", {}},
        {Transport::WebKit, "/broken.js", 500, "embedded file /broken.js is damaged", "text/plain", {}},
        {Transport::Http, "/broken.js", 500, "embedded file /broken.js is damaged", "text/plain", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.transport == Transport::WebKit ? " (window)" : " (http)"));
        const std::string self = c.transport == Transport::WebKit ? "kestrun-ui://app" : origin;
        // Made outside the loop over rounds: both must ask the same object, or nothing kept from
        // the first answer could reach the second.
        const PageProtocol protocol(frontend, c.transport, self);
        // Twice: over HTTP the second answer comes from what the first kept.
        for (int round = 0; round < 2; ++round) {
            auto asset = protocol.asset(c.path, c.client_takes_brotli);
            EXPECT_EQ(asset.status, c.status);
            EXPECT_EQ(asset.body, c.body);
            EXPECT_EQ(asset.mime, c.mime);
            // Compares pairs in sequence, so an extra, missing or reordered header fails.
            EXPECT_EQ(asset.headers, c.headers);
        }
    }
}

TEST_F(PageProtocolTest, TheWindowsFilesOutliveTheProtocolThroughTheirOwner) {
    // The window's scheme hands the bytes to WebKit, which reads them after the call.
    PageAsset style, broken;
    {
        // Ends with the inner block, so the bodies read below must live in storage that the assets
        // themselves keep.
        const PageProtocol protocol(frontend, Transport::WebKit, "kestrun-ui://app");
        style = protocol.asset("/app.css");
        broken = protocol.asset("/broken.js");
    }
    for (const auto* asset : {&style, &broken}) {
        // Fatal on purpose, since the next line reads through the owner.
        ASSERT_TRUE(asset->owner);
        // Compares addresses, not text: the body has to point at the owner's own bytes. This holds
        // for an error text just as for a file.
        EXPECT_EQ(asset->body.data(), asset->owner->data());
    }
    EXPECT_EQ(style.body, css);
    EXPECT_EQ(broken.body, "embedded file /broken.js is damaged");
}

// "br" has to be a whole listed name with a weight above zero. Thus "xbr" and "brotli" do not
// count, q=0.000 refuses just as q=0 does, q=0.001 still accepts, and "*" alone is not taken as
// naming Brotli.
TEST(AcceptEncoding, TakesBrotliUnlessAbsentOrRefused) {
    struct Case {
        std::string_view header;
        bool takes;
    } cases[] = {
        {"", false},
        {"gzip, deflate", false},
        {"br", true},
        {"gzip, deflate, br, zstd", true},
        {"gzip,br", true},
        {" br ;q=0.8", true},
        {"br;q=0", false},
        {"br; q=0.000", false},
        {"br;q=0.001", true},
        {"brotli, xbr", false},
        {"*", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_brotli(c.header), c.takes) << "\"" << c.header << "\"";
}

// Only the exact lower-case "<head>" is found, so "<HEAD>" and a tag with attributes leave the
// page as it was, as does a page without a head.
TEST(PageHead, MarkupGoesRightAfterTheFirstHeadTagOnly) {
    struct Case {
        std::string page;
        std::string expected;
    } cases[] = {
        {"<html><head><title>x</title></head></html>", "<html><head>[M]<title>x</title></head></html>"},
        {"<head></head><head></head>", "<head>[M]</head><head></head>"},
        {"<html><body>no head</body></html>", "<html><body>no head</body></html>"},
        {"<HEAD><head lang=en>", "<HEAD><head lang=en>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inject_into_head(c.page, "[M]"), c.expected) << c.page;
}

TEST(PageHead, EachTransportPutsItsOwnMarkup) {
    EXPECT_EQ(head_markup(Transport::WebKit, "default-src 'self'"),
              "\n<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">");
    // The policy passed in leaves no trace here: over HTTP it travels in the header alone.
    EXPECT_EQ(head_markup(Transport::Http, "default-src 'self'"), "\n<script src=\"/__bridge/host.js\"></script>");
}

// Drops the parameters from the first semicolon on; a type without any comes back whole.
TEST(PageAssetType, SchemeResponsesTakeTheBareMediaType) {
    EXPECT_EQ(media_type("text/css; charset=utf-8"), "text/css");
    EXPECT_EQ(media_type("image/png"), "image/png");
}

TEST_F(PageProtocolTest, InterfaceScriptsComeBeforeTheModulesAndTheWindowsCarryTheKey) {
    auto context = build_app_context(embedded_frontend());
    ASSERT_TRUE(context) << context.error();
    const auto& modules = context->module_scripts;
    // With no modules the order checks below would pass without comparing anything.
    ASSERT_FALSE(modules.empty());

    auto window = page_scripts(*context, Transport::WebKit, "k3y");
    // One script for the interface, then one for each module.
    ASSERT_EQ(window.size(), modules.size() + 1);
    // The key is looked for with its quotes, as a string literal in the script, and the next check
    // makes sure its placeholder is gone.
    EXPECT_NE(window[0].find("\"k3y\""), std::string::npos);
    EXPECT_EQ(window[0].find("__KESTRUN_INVOKE_KEY__"), std::string::npos);
    // Reads as many entries from the second script on as there are modules; the size asserted
    // above keeps that within range.
    EXPECT_TRUE(std::equal(modules.begin(), modules.end(), window.begin() + 1));

    // Over HTTP the same order in one file, each module on lines of its own.
    auto file = host_script_file(*context);
    // A line end is added after each module but not after the interface script, so whatever ends
    // that script is part of the comparison.
    std::string expected = page_scripts(*context, Transport::Http)[0];
    EXPECT_EQ(expected.find("k3y"), std::string::npos);
    for (const auto& module : modules) expected += module + "\n";
    EXPECT_EQ(file, expected);
}

// The page gets the service settings in its script interface, both transports alike, and
// its connect policy names their origins (each once).
TEST_F(PageProtocolTest, PageSettingsReachTheScriptInterfaceAndThePolicy) {
    setenv("KESTRUN_SERVICE_BASE_URL", "http://127.0.0.1:4100/", 1);
    setenv("KESTRUN_APP_ORIGIN", "http://127.0.0.1:4200", 1);
    // Shares its origin with the service address and holds a closing script tag, so it tests both
    // the merging of origins and the embedding of settings in a script.
    setenv("KESTRUN_POINTS_STORE_API_URL", "http://127.0.0.1:4100/store</script>", 1);
    setenv("KESTRUN_POINTS_STORE_URL", "http://127.0.0.1:4100", 1);
    // A list with uneven blanks, a path, one origin twice (once with a slash), a scheme that is
    // not HTTP and an empty last entry.
    setenv("KESTRUN_CHAIN_RPC_NODES", "http://127.0.0.1:4301, http://127.0.0.1:4302/rpc,http://127.0.0.1:4301/,ftp://x,", 1);
    setenv("KESTRUN_CHAIN_ID", "19850818", 1);
    // Values are handed on as text exactly as set, with the trailing slash, the blanks and even
    // the ftp entry; cleaning up happens only for the policy. Numbers are strings too, and unset
    // variables give an empty string or a default such as "300000".
    EXPECT_EQ(page_settings(),
              ordered_json::parse(R"({"SERVICE_BASE_URL":"http://127.0.0.1:4100/",)"
                                  R"("APP_ORIGIN":"http://127.0.0.1:4200",)"
                                  R"("POINTS_STORE_API_URL":"http://127.0.0.1:4100/store</script>",)"
                                  R"("POINTS_STORE_URL":"http://127.0.0.1:4100",)"
                                  R"("CHAIN_RPC_NODES":"http://127.0.0.1:4301, http://127.0.0.1:4302/rpc,http://127.0.0.1:4301/,ftp://x,",)"
                                  R"("POINT_TOKEN_ADDRESS":"","POINTS_SPENDER":"","CHAIN_ID":"19850818",)"
                                  R"("CHAIN_RECEIPT_WAIT_MS":"300000",)"
                                  R"("APP_DOWNLOAD_URL":"https://kestrun.ai/download","WEB_CHAT_URL":"https://kestrun.ai/web",)"
                                  R"("BRIDGE_FIRST_CONTENT_WAIT_MS":"30000","BRIDGE_QUEUE_PROBE_MS":"5000",)"
                                  R"("GATEWAY_STATUS_POLL_MS":"60000",)"
                                  R"("SIGN_IN_CHALLENGE":""})"));
    auto context = build_app_context(embedded_frontend());
    ASSERT_TRUE(context) << context.error();
    for (auto transport : {Transport::WebKit, Transport::Http}) {
        auto core = page_scripts(*context, transport, "k")[0];
        EXPECT_NE(core.find(page_settings_script()), std::string::npos);
        // The settings have to come before the first mention of the interface object, so that code
        // setting it up can already read them.
        EXPECT_LT(core.find("__KESTRUN_PAGE_SETTINGS__"), core.find("__KESTRUN_IPC__"));
    }
    EXPECT_NE(page_settings_script().find("\"APP_ORIGIN\":\"http://127.0.0.1:4200\""), std::string::npos);

    auto policy = served_policy(Transport::Http, origin);
    // Port 4100 is named once as http and once as ws although three settings use it, 4200 as http
    // only. The node list shrinks to 4301 and 4302: the repeat, the path, the ftp entry and the
    // empty one are gone. The closing semicolon shows that no further source follows.
    EXPECT_NE(policy.find("ws://127.0.0.1:18791 http://127.0.0.1:4100 ws://127.0.0.1:4100 http://127.0.0.1:4200 "
                          "http://127.0.0.1:4301 http://127.0.0.1:4302;"),
              std::string::npos)
        << policy;
}

// Cuts a URL at the first "/", "?" or "#" after the host and gives an empty text for what it does
// not accept. A host with a blank or semicolon is refused, not trimmed, because in a policy a
// blank separates sources and a semicolon starts a new directive.
TEST(PageSettingsOrigin, KeepsSchemeAndHostOfHttpUrlsOnly) {
    struct Case {
        std::string url, origin;
    } cases[] = {
        {"https://api.example.com/api/v1", "https://api.example.com"},
        {"http://127.0.0.1:4100", "http://127.0.0.1:4100"},
        {"http://h:1?q#f", "http://h:1"},
        {"ftp://h/x", ""},
        {"https://", ""},
        {"https://a b", ""},
        {"https://a;script-src *", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(InvokeRequest, ReadsTheCommandItsArgumentsAndTheKey) {
    auto full = read_invoke_request(R"({"cmd":"test_invoke","args":{"a":[1]},"key":"abc"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->cmd, "test_invoke");
    EXPECT_EQ(full->args, json::parse(R"({"a":[1]})"));
    EXPECT_EQ(full->key, "abc");

    // Missing arguments become an empty object, and a key that is not a string counts as no key;
    // neither makes the request invalid.
    auto bare = read_invoke_request(R"({"cmd":"plugin:app|name","key":7})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, json::object());
    EXPECT_EQ(bare->key, std::nullopt);

    // Refused are texts that are not JSON, JSON that is not an object, and objects whose command
    // is missing or not a string.
    for (std::string_view bad : {"", "not json", "[]", "\"cmd\"", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":null})"})
        EXPECT_FALSE(read_invoke_request(std::string(bad))) << bad;
}

TEST(InvokeEnvelope, WrapsTheReplyChannelsAnswer) {
    std::vector<std::string> sent;
    // Makes a fresh channel for each answer, all writing to the same list, so the list shows the
    // answers in the order given.
    auto channel = [&sent] {
        return ReplyChannel([&sent](bool ok, std::string text) { sent.push_back(invoke_envelope(ok, text)); });
    };
    // Success takes text that is already JSON and places it as the value, keeping its key order
    // ("b" before "a" below); failure takes plain text, which is quoted and escaped.
    channel().success(R"("Invoke is working!")");
    channel().success(R"({"b":1,"a":[true,null]})");
    channel().failure("Command x not found");
    channel().failure("Failed to read \"a\"\nfile");
    channel().failure("bad \xff byte");  // error texts may carry any bytes: replaced, never refused
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"ok":true,"value":"Invoke is working!"})",
                        R"({"ok":true,"value":{"b":1,"a":[true,null]}})",
                        R"({"ok":false,"error":"Command x not found"})",
                        R"({"ok":false,"error":"Failed to read \"a\"\nfile"})",
                        "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}",
                    }));
}

TEST(EventFraming, TheWindowGetsAnAsciiScript) {
    // One valid two-byte UTF-8 letter, one number and one byte that is not valid UTF-8.
    ordered_json payload{{"step", "\xC3\xA9tape"}, {"progress", 5}, {"bad", "\xff"}};
    EXPECT_EQ(event_script("setup-progress", payload),
              R"(window.__KESTRUN_IPC__ && window.__KESTRUN_IPC__.deliver("setup-progress", )"
              R"({"step":"\u00e9tape","progress":5,"bad":"\ufffd"});)");
    EXPECT_EQ(event_script("kestrun://close-requested", json::object()),
              R"(window.__KESTRUN_IPC__ && window.__KESTRUN_IPC__.deliver("kestrun://close-requested", {});)");
}

TEST(EventFraming, TheEventStreamGetsOneBlockPerEvent) {
    ordered_json payload{{"step", "\xC3\xA9tape"}, {"progress", 5}, {"bad", "\xff"}};
    const auto data = event_data(payload);
    ASSERT_TRUE(data);
    // Unlike the window's script, the stream keeps UTF-8 as it is; the invalid byte becomes the
    // three bytes of U+FFFD. The blank line at the end is what makes a client deliver the event.
    EXPECT_EQ(event_stream_block("install-progress", *data),
              "event: install-progress\ndata: {\"step\":\"\xC3\xA9tape\",\"progress\":5,\"bad\":\"\xEF\xBF\xBD\"}\n\n");
    EXPECT_EQ(event_stream_block("x", *event_data(nullptr)), "event: x\ndata: null\n\n");
    // A line break in the name would end the event field early and let the rest be read as another
    // field, so no block is made.
    for (std::string_view name : {"a\nb", "a\rb", "\n"}) EXPECT_FALSE(event_stream_block(name, *data)) << name;
    // Lines that begin with a colon are comments in the event stream format: they send bytes
    // without raising an event in the page.
    EXPECT_EQ(kEventStreamOpened, ": connected\n\n");
    EXPECT_EQ(kEventStreamKeepAlive, ": keep-alive\n\n");
}

// An event whose payload's text would pass kLongestEventBytes is refused whole by the
// emitter, whatever makes it long (its text, or the escapes the text needs); one at the
// limit goes out. Every window and stream sees only what passed.
TEST(EventFraming, AnEventPastTheLongestIsRefusedWhole) {
    struct Case {
        const char* what;
        std::string text;  // the payload: one JSON string, quoted and escaped on its way
        bool sent;
    } cases[] = {
        {"at the limit", std::string(kLongestEventBytes - 2, 'x'), true},
        {"one byte past it", std::string(kLongestEventBytes - 1, 'x'), false},
        {"past it by its escapes", std::string(kLongestEventBytes / 4, '\x01'), false},
        {"small", "hello", true},
    };
    RecordingEmitter emitter;
    // Events let through so far; a refused one must leave the recorded list at this length, not
    // add a shortened entry.
    size_t sent = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(emitter.emit("e", c.text), c.sent) << c.what;
        // The framing function has to draw the line at the same size as the emitter.
        EXPECT_EQ(event_data(c.text).has_value(), c.sent) << c.what;
        if (c.sent) ++sent;
        ASSERT_EQ(emitter.texts().size(), sent) << c.what;
        if (c.sent) {
            // The two extra bytes are the quotes; the texts that pass need no escapes.
            EXPECT_EQ(emitter.texts().back().second.size(), c.text.size() + 2) << c.what;
        }
    }
}

}  // namespace
}  // namespace kestrun::host

namespace kestrun::host {
namespace {

// The wrong keys differ at either end or in length by one, so a comparison that skips an end or
// accepts a prefix is caught.
TEST(InvokeKey, OnlyTheWholeSameKeyMatches) {
    const std::string key = "0123456789abcdef";
    struct Case {
        std::string given;
        bool matches;
    } cases[] = {
        {key, true},
        {"0123456789abcdee", false},  // last character
        {"1123456789abcdef", false},  // first character
        {"0123456789abcde", false},   // shorter
        {key + "0", false},           // longer
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_key(key, c.given), c.matches) << c.given;
    EXPECT_FALSE(same_key("", ""));  // no key set: nothing matches
}

}  // namespace
}  // namespace kestrun::host

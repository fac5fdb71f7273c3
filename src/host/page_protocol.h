#pragma once
// What the host says to the page, whichever transport carries it: the front end's files
// with their headers, the markup put into the page's head, the content-security policy,
// the script interface, the envelope of an invoke's answer and the framing of events.
// No toolkit and no socket here: the desktop window (WebKitGTK's private scheme) and the
// loopback server (HTTP) only deliver what these functions produce.
//
//   PageProtocol page(frontend, Transport::Http, "http://127.0.0.1:5000");
//   PageAsset asset = page.asset("/index.html");   // status, bytes, MIME type, headers
//
// The files are stored Brotli-compressed. A client that takes Brotli gets the stored bytes
// as they are; others get them decompressed once and kept. Nothing is compressed while
// serving.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app_context.h"
#include "host/frontend.h"

namespace kestrun::host {

// Where the loopback page loads its script interface from.
inline constexpr std::string_view kHostScriptPath = "/__bridge/host.js";

// The answer to a request for one file of the front end.
struct PageAsset {
    int status = 200;       // 404: no such file; 500: the embedded file is damaged
    // The bytes, or the error text: valid while the PageProtocol lives, or, when `owner` is
    // set, while a copy of `owner` does.
    std::string_view body;
    std::string mime;  // "text/css; charset=utf-8"; "text/plain" for an error
    // Sent besides the Content-Type, in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const std::string> owner = nullptr;  // the body's bytes, when they are this asset's own
};

// The front end as one transport serves it; the policy is fixed for the launch.
class PageProtocol {
public:
    PageProtocol(const EmbeddedFrontend& frontend, Transport transport, std::string_view self_origin);

    // The file a request path names (see find_asset); the page itself gets the
    // transport's head markup. Over HTTP, with `client_takes_brotli` a file other than the
    // page comes as stored, with "Content-Encoding: br"; every such file says
    // "Vary: Accept-Encoding". Safe to call from several threads.
    PageAsset asset(std::string_view request_path, bool client_takes_brotli = false) const;

private:
    // The file's bytes as the page gets them: decompressed (and the page's head markup
    // put in) on first use, then kept.
    const Result<std::string>& plain(const EmbeddedFile& file) const;
    // The same, decompressed for this request only.
    Result<std::string> plain_once(const EmbeddedFile& file) const;

    const EmbeddedFrontend& frontend_;
    Transport transport_;
    std::string csp_;
    mutable std::mutex mutex_;
    mutable std::map<const EmbeddedFile*, Result<std::string>> plain_;
};

// Whether an Accept-Encoding header value takes Brotli ("br", not with q=0).
bool accepts_brotli(std::string_view accept_encoding);

// The media type without its parameters: "text/css; charset=utf-8" → "text/css".
// WebKit's scheme responses refuse style sheets typed otherwise.
inline std::string_view media_type(std::string_view mime) { return mime.substr(0, mime.find(';')); }

// What a transport puts at the start of the page's head: in the window the policy again
// as a meta element (it holds whatever the scheme does with headers); over HTTP the
// script interface, so that it runs before any script of the page.
std::string head_markup(Transport transport, std::string_view csp);

// Inserts the markup right after the first "<head>"; a page without one stays as it is.
std::string inject_into_head(std::string page, std::string_view markup);

// The scripts the page gets before its own, in order: the core interface for the
// transport (the window's carries the invoke key), then the host modules.
std::vector<std::string> page_scripts(const AppContext& context, Transport transport, const std::string& key = {});

// The loopback transport's kHostScriptPath file: the HTTP form of page_scripts in one.
std::string host_script_file(const AppContext& context);

// One page call as the page sends it: {"cmd": NAME, "args": {...}}, and in the window
// also "key". Nothing when the text is no object with a textual "cmd". The text's long
// strings become the arguments' texts without a copy (base/json_taking.h).
struct InvokeRequest {
    std::string cmd;
    json args;                       // "args", or {} when absent
    std::optional<std::string> key;  // "key" when it is a text
};
std::optional<InvokeRequest> read_invoke_request(std::string text);

// The answer to an invoke: {"ok":true,"value":VALUE} or {"ok":false,"error":ERROR}, where
// `json_text` is the JSON text a reply channel was answered with.
std::string invoke_envelope(bool ok, std::string_view json_text);

// A native event for the window: a script that hands it to the page's interface.
std::string event_script(std::string_view name, const ordered_json& payload);

// A native event for the loopback event stream: "event: NAME\ndata: DATA\n\n", DATA the
// payload's text (event_data). Nothing for a name that would split the frame (ours never
// hold line breaks).
std::optional<std::string> event_stream_block(std::string_view name, std::string_view data);

// The event stream's first block (the page then knows it is attached) and the block
// sent when nothing happened for a while.
inline constexpr std::string_view kEventStreamOpened = ": connected\n\n";
inline constexpr std::string_view kEventStreamKeepAlive = ": keep-alive\n\n";

}  // namespace kestrun::host

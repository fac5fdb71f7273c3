/*
 * Turns a request path into a complete answer, and page calls and native events into the text that
 * crosses between page and host. asset() looks the file up and takes its bytes from one of three
 * places: the stored Brotli form, a copy decompressed for this request, or a cached plain copy
 * guarded by a mutex. The policy is built once in the constructor, so the response header and the
 * window's meta element carry the same text. Bodies are views, so the front end must outlive the
 * PageProtocol. The free functions keep no state.
 */
#include "host/page_protocol.h"

#include <fmt/format.h>

#include "base/json_limits.h"
#include "base/json_taking.h"
#include "host/page_security.h"

namespace kestrun::host {

PageProtocol::PageProtocol(const EmbeddedFrontend& frontend, Transport transport, std::string_view self_origin)
    : frontend_(frontend), transport_(transport), csp_(host::content_security_policy(frontend, self_origin)) {}

namespace {

constexpr std::string_view kPagePath = "/index.html";

}  // namespace

Result<std::string> PageProtocol::plain_once(const EmbeddedFile& file) const {
    auto bytes = decompress(file);
    if (bytes && file.path == kPagePath) *bytes = inject_into_head(std::move(*bytes), head_markup(transport_, csp_));
    return bytes;
}

const Result<std::string>& PageProtocol::plain(const EmbeddedFile& file) const {
    // The lock stays held while a missing file is decompressed, so simultaneous first requests do
    // that work once and the others wait.
    std::lock_guard lock(mutex_);
    auto it = plain_.find(&file);
    if (it != plain_.end()) return it->second;
    // A failure is kept like a success and is not retried. Map nodes stay put and no entry is
    // erased, so the returned reference remains valid after the lock is released.
    return plain_.emplace(&file, plain_once(file)).first->second;
}

PageAsset PageProtocol::asset(std::string_view request_path, bool client_takes_brotli) const {
    const EmbeddedFile* file = find_asset(frontend_, request_path);
    if (file == nullptr) return PageAsset{404, "not found", "text/plain", {}};
    const bool page = file->path == kPagePath;
    // The page differs from what is stored (its head markup); the other files go out as
    // stored to a client that takes Brotli.
    const bool varies = transport_ == Transport::Http && !page;
    PageAsset out{200, {}, std::string(file->mime), {}};
    // The page never takes this branch: its stored bytes lack the head markup, so it is served
    // plain even to a client that takes Brotli.
    if (varies && client_takes_brotli) {
        out.body = file->compressed;
        out.headers.emplace_back("Content-Encoding", "br");
    } else if (transport_ == Transport::WebKit) {
        // The window asks for each file about once per page load: decompressed for the
        // request and handed over, not kept beside the compressed copy.
        auto bytes = plain_once(*file);
        if (!bytes) {
            PageAsset damaged{500, {}, "text/plain", {}, std::make_shared<const std::string>(bytes.error())};
            // The view is set only once the owner exists, because bytes is a local and its error
            // text ends with this block.
            damaged.body = *damaged.owner;
            return damaged;
        }
        out.owner = std::make_shared<const std::string>(std::move(*bytes));
        out.body = *out.owner;
    } else {
        const auto& bytes = plain(*file);
        if (!bytes) return PageAsset{500, bytes.error(), "text/plain", {}};
        out.body = *bytes;
    }
    // Sent with the plain form too, so that a cache does not hand one client's encoding to
    // another.
    if (varies) out.headers.emplace_back("Vary", "Accept-Encoding");
    if (page && transport_ == Transport::Http) out.headers.emplace_back("Cache-Control", "no-store");
    out.headers.emplace_back("Content-Security-Policy", csp_);
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
    // "gzip, deflate, br;q=0.5": comma-separated codings, each with optional parameters.
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
        auto semi = item.find(';');
        // The whole coding name must match, so "brx" or "*" does not count; the first "br" item
        // decides the result.
        if (trim(item.substr(0, semi)) != "br") continue;
        if (semi == std::string_view::npos) return true;
        // Refused only with a quality of zero: "q=0", "q=0.0", "q=0.000".
        std::string_view q = trim(item.substr(semi + 1));
        if (!q.starts_with("q=") && !q.starts_with("Q=")) return true;
        q.remove_prefix(2);
        // For "br;q=0.5" the rest is "0.5", where the 5 is neither zero nor dot, so Brotli is
        // taken; "0.000" has no such character and is refused.
        return q.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

std::string head_markup(Transport transport, std::string_view csp) {
    if (transport == Transport::WebKit)
        return fmt::format("\n<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">", csp);
    return fmt::format("\n<script src=\"{}\"></script>", kHostScriptPath);
}

std::string inject_into_head(std::string page, std::string_view markup) {
    constexpr std::string_view kHead = "<head>";
    auto head = page.find(kHead);
    if (head != std::string::npos) page.insert(head + kHead.size(), markup);
    return page;
}

std::vector<std::string> page_scripts(const AppContext& context, Transport transport, const std::string& key) {
    std::vector<std::string> scripts{core_page_script(transport, key)};
    scripts.insert(scripts.end(), context.module_scripts.begin(), context.module_scripts.end());
    return scripts;
}

std::string host_script_file(const AppContext& context) {
    std::string file = core_page_script(Transport::Http);
    // The line break keeps a module script that ends in a // comment from swallowing the start of
    // the next one.
    for (const auto& script : context.module_scripts) file += script + "\n";
    return file;
}

std::optional<InvokeRequest> read_invoke_request(std::string text) {
    // The extra level is the message object around the arguments. Text that does not parse becomes
    // null and fails the object check below.
    json message = parse_json_taking(std::move(text), kJsonDepthLimit + 1).value_or(json());  // args: 512 levels
    if (!message.is_object()) return std::nullopt;
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
    auto args = message.find("args");
    // The arguments' type is not checked here: an array or null is passed on as it came.
    InvokeRequest request{cmd->get<std::string>(), args == message.end() ? json::object() : std::move(*args),
                          std::nullopt};
    if (auto key = message.find("key"); key != message.end() && key->is_string()) request.key = key->get<std::string>();
    return request;
}

std::string invoke_envelope(bool ok, std::string_view json_text) {
    return ok ? fmt::format("{{\"ok\":true,\"value\":{}}}", json_text)
              : fmt::format("{{\"ok\":false,\"error\":{}}}", json_text);
}

std::string event_script(std::string_view name, const ordered_json& payload) {
    auto text = [](const auto& v) { return v.dump(-1, ' ', true, json::error_handler_t::replace); };
    return fmt::format("window.__KESTRUN_IPC__ && window.__KESTRUN_IPC__.deliver({}, {});",
                       text(json(std::string(name))), text(payload));
}

std::optional<std::string> event_stream_block(std::string_view name, std::string_view data) {
    // Only the name is checked; the data must already be a single line, since a line break in it
    // would end the data field early.
    if (name.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

}  // namespace kestrun::host

#include "host/page_protocol.h"

#include <fmt/format.h>

#include "host/page_security.h"
#include "shell/json_limits.h"

namespace kestrun::host {

PageProtocol::PageProtocol(const EmbeddedFrontend& frontend, Transport transport, std::string_view self_origin)
    : frontend_(frontend), transport_(transport), csp_(host::content_security_policy(frontend, self_origin)) {}

PageAsset PageProtocol::asset(std::string_view request_path) const {
    const EmbeddedFile* file = find_asset(frontend_, request_path);
    if (file == nullptr) return PageAsset{404, "not found", "text/plain", {}};
    auto bytes = decompress(*file);
    if (!bytes) return PageAsset{500, bytes.error(), "text/plain", {}};
    PageAsset out{200, std::move(*bytes), std::string(file->mime), {}};
    if (file->path == "/index.html") {
        out.body = inject_into_head(std::move(out.body), head_markup(transport_, csp_));
        if (transport_ == Transport::Http) out.headers.emplace_back("Cache-Control", "no-store");
    }
    out.headers.emplace_back("Content-Security-Policy", csp_);
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return out;
}

std::string_view media_type(std::string_view mime) { return mime.substr(0, mime.find(';')); }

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
    for (const auto& script : context.module_scripts) file += script + "\n";
    return file;
}

std::optional<InvokeRequest> read_invoke_request(std::string_view text) {
    const json message = parse_json_limited(text, kJsonDepthLimit + 1).value_or(json());  // args: 512 levels
    if (!message.is_object()) return std::nullopt;
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
    InvokeRequest request{cmd->get<std::string>(), message.value("args", json::object()), std::nullopt};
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

std::optional<std::string> event_stream_block(std::string_view name, const ordered_json& payload) {
    if (name.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return fmt::format("event: {}\ndata: {}\n\n", name, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace kestrun::host

// The panel module's HTTP client, default handler, autostart reading, keyring, Unicode
// tables and host time zone: each call goes to the io module (io_module_table.h), opened at
// the first; while it cannot be opened each answers its own kind of failure with the
// loader's message, and the Unicode tables answer for ASCII alone.
#include "base/ascii.h"
#include "platform/autostart_linux.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/io_module_table.h"
#include "platform/keyring_linux.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "platform/time_zone.h"

namespace kestrun::platform {

HttpResult<HttpStreamEnd> http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                      std::stop_token stop) {
    auto io = io_module();
    if (!io) return std::unexpected(HttpError{HttpFailure::Setup, io.error(), io.error(), 0, request.url});
    // The module's copy of the task pool knows none of our workers: the wait is marked here.
    BlockingSection blocking;
    return (*io)->http_stream(request, handlers, std::move(stop));
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    auto io = io_module();
    if (!io) return std::nullopt;
    return (*io)->resolve_url(base, reference);
}

std::optional<std::string> url_host(const std::string& url) {
    auto io = io_module();
    if (!io) return std::nullopt;
    return (*io)->url_host(url);
}

Status open_with_default_handler(const std::string& url) {
    auto io = TRY(io_module());
    return io->open_with_default_handler(url);
}

bool autostart_text_enabled(const std::string& text) {
    auto io = io_module();
    return io && (*io)->autostart_text_enabled(text);
}

Result<KeyringConnection*> keyring_connect() {
    auto io = TRY(io_module());
    return io->keyring_connect();
}

// A connection exists only where the module was opened.
void keyring_disconnect(KeyringConnection* connection) { (*io_module())->keyring_disconnect(connection); }

Result<std::optional<std::string>> keyring_lookup(KeyringConnection* connection, const std::string& service,
                                                  const std::string& user) {
    return (*io_module())->keyring_lookup(connection, service, user);
}

Status keyring_store(KeyringConnection* connection, const std::string& service, const std::string& user,
                     std::string_view secret) {
    return (*io_module())->keyring_store(connection, service, user, secret);
}

Result<bool> keyring_clear(KeyringConnection* connection, const std::string& service, const std::string& user) {
    return (*io_module())->keyring_clear(connection, service, user);
}

bool is_unicode_letter_or_digit(char32_t c) {
    auto io = io_module();
    if (!io) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return (*io)->is_unicode_letter_or_digit(c);
}

bool is_unicode_white_space(char32_t c) {
    auto io = io_module();
    if (!io) return c == U' ' || (c >= U'\t' && c <= U'\r');
    return (*io)->is_unicode_white_space(c);
}

std::string to_lower(std::string_view text) {
    auto io = io_module();
    if (!io) return ascii_lower(text);
    return (*io)->to_lower(text);
}

std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page) {
    auto io = io_module();
    if (!io) return std::nullopt;
    return (*io)->code_page_to_utf8(bytes, code_page);
}

HostTimeZone host_time_zone() {
    auto io = io_module();
    if (!io) return {};
    return (*io)->host_time_zone();
}

}  // namespace kestrun::platform

/*
 * Sends the sealed memory backup to the service and streams a stored one back into an open file.
 * Both directions first check the base address, since the bearer token travels with the request,
 * and both report each piece's size to an optional watch. The upload accepts only the collection's
 * own file inside the user's temp folder, and shares the collection's file lock for opening and
 * for the later removal, but not while sending. The download writes success bodies straight to the
 * caller's file and keeps other answers apart as error text.
 */
#include "account/memory_backup_transfer.h"

#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "account/memory_backup_collect.h"
#include "base/ascii.h"
#include "base/json_limits.h"
#include "base/text_format.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/settings.h"

namespace kestrun::account {

namespace {

namespace fs = std::filesystem;

// No limit on an upload's whole time (a large backup on a slow line takes what it takes),
// but a connection that moves nothing for this long is given up, in these words.
constexpr std::chrono::seconds kUploadStall{300};
// Spells out the 300 of `kUploadStall` by hand, so the two have to change together.
constexpr std::string_view kUploadStallText =
    "Operation too slow. Less than 1 bytes/sec transferred the last 300 seconds";

// "https://" + the authority of the configured service endpoint.
std::string service_origin(std::string_view endpoint) {
    auto lower = ascii_lower(endpoint);
    std::string_view rest(lower);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    return fmt::format("https://{}", rest);
}

bool ends_or_slash(std::string_view rest) { return rest.empty() || rest.front() == '/'; }

bool loopback_with_port(std::string_view lower, std::string_view prefix) {
    if (!lower.starts_with(prefix)) return false;
    auto rest = lower.substr(prefix.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return digits > 0 && ends_or_slash(rest.substr(digits));
}

platform::HttpRequest service_request(std::string method, std::string url, const std::string& token) {
    platform::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    return request;
}

// What a failed exchange is called in the service calls' errors.
std::string exchange_error(const platform::HttpError& error) {
    // Only setup and idle failures get fixed words; every other kind passes on the client's own
    // text.
    if (error.kind == platform::HttpFailure::Setup) return "cannot create an HTTP handle";
    if (error.kind == platform::HttpFailure::Idle) return std::string(kUploadStallText);
    return error.text;
}

std::string server_error(const platform::HttpResponse& reply) {
    return fmt::format("Server returned {}: {}", reply.head.status, platform::utf8_lossy(reply.body));
}

// True when `inner` lies below `outer`; both canonical.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not characters: "/tmpfoo/a" is not inside "/tmp". The second
    // test refuses the folder itself, as `inner` must have a component left over.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() && i != inner.end();
}

// Pieces of the sealed file are read and sent at most this large.
constexpr size_t kSendPiece = 64 * 1024;

}  // namespace

Status check_api_base(std::string_view api_base, std::string_view service_endpoint) {
    const auto lower = ascii_lower(api_base);
    const auto origin = service_origin(service_endpoint);
    const std::string_view text(lower);
    const bool allowed = (text.starts_with(origin) && ends_or_slash(text.substr(origin.size()))) ||
                         loopback_with_port(text, "http://localhost:") ||
                         loopback_with_port(text, "http://127.0.0.1:");
    if (!allowed) return fail(fmt::format("Invalid API base URL: {}", api_base));
    return {};
}

Status check_api_base(std::string_view api_base) {
    return check_api_base(api_base, settings::get("SERVICE_BASE_URL"));
}

Status check_backup_id(std::string_view backup_id) {
    // `all_of` is true for an empty range, hence the separate test for an empty id.
    const bool valid = !backup_id.empty() && std::ranges::all_of(backup_id, [](char c) {
        return ascii_is_alnum(c) || c == '-' || c == '_';
    });
    if (!valid) return fail(fmt::format("Invalid backup id: {}", platform::utf8_lossy(backup_id)));
    return {};
}

Result<std::string> upload_memory_backup(const std::string& encrypted_path, const std::string& api_base,
                                         const std::string& token, StreamWatch* watch) {
    TRY(check_api_base(api_base));

    std::error_code ec;
    // Resolves links before the folder check, so a link in the temp folder that points elsewhere
    // is judged by its target. The temp folder is resolved too, or the two paths could differ in
    // spelling alone.
    const auto file = fs::canonical(encrypted_path, ec);
    if (ec) return fail(fmt::format("Invalid encrypted file path: {}", ec.message()));
    auto temp = platform::user_temp_dir();
    fs::path temp_canonical;
    if (temp) temp_canonical = fs::canonical(*temp, ec);
    if (!temp || ec || !lies_inside(file, temp_canonical)) return fail("Encrypted file must be in temp directory");
    // Only the sealed file the collection writes may leave the machine.
    if (file.filename() != kMemoryEncryptedFileName) return fail("Invalid encrypted file name");

    // Opened under the lock; read while it is sent. A collection that replaces the file
    // meanwhile makes a new one: this upload goes on with the one it opened.
    auto opened = [&] {
        std::lock_guard guard(memory_backup_file_lock());
        return platform::open_regular_file(file);
    }();
    if (!opened) return fail(fmt::format("Failed to read encrypted file: {}", opened.error().message()));
    // Taken from the opened file; it is both the size announced to the HTTP client and the point
    // where reading stops.
    const uint64_t size = opened->info.size;
    // A file its own download would refuse is not sent (a collection under other caps).
    if (const auto cap = resolve_backup_caps({}).max_sealed_bytes; size > cap) {
        return fail(fmt::format("Encrypted backup too large: {} bytes (a download takes at most {})", size, cap));
    }

    auto request = service_request("POST", fmt::format("{}/memory/upload", api_base), token);
    std::string read_error;
    uint64_t offset = 0;
    platform::HttpBodySource source;
    source.size = size;
    source.read = [&](std::span<char> buffer) -> std::optional<size_t> {
        // The smallest of the client's buffer, the piece size and what remains. With room in the
        // buffer, a file of 150000 bytes goes out as 65536, 65536 and 18928; then `want` is 0,
        // which ends the body.
        const auto want = static_cast<size_t>(std::min<uint64_t>({buffer.size(), kSendPiece, size - offset}));
        if (want == 0) return 0;
        auto piece = opened->file.read_range(offset, want);
        // An empty piece before `size` is reached means the file has shrunk. The reason is kept in
        // `read_error`, because the callback can only signal failure with `nullopt`.
        if (!piece || piece->empty()) {
            read_error = piece ? "the file is shorter than when it was opened" : piece.error().message();
            return std::nullopt;
        }
        if (watch != nullptr) watch->held(piece->size());
        std::copy(piece->begin(), piece->end(), buffer.begin());
        offset += piece->size();
        return piece->size();
    };
    // The source's callback refers to `opened`, `offset` and `read_error` in this frame, so they
    // must live until the request has returned.
    request.form_file = platform::HttpFormFile{"file", "memory-backup.enc", "application/octet-stream", {}, std::move(source)};
    request.limits.idle = kUploadStall;
    auto reply = platform::http_request(request);
    // Tested before the general failure, so that a local read error is not reported as a network
    // one.
    if (!reply && reply.error().kind == platform::HttpFailure::Body)
        return fail(fmt::format("Failed to read encrypted file: {}", read_error));
    if (!reply) return fail(fmt::format("Upload failed: {}", exchange_error(reply.error())));
    if (!is_http_success(reply->head.status)) return fail(server_error(*reply));

    // A parse failure becomes a discarded value, leaving one test for it. Every return up to here
    // leaves the file in place, even after a success status without a usable `cid`.
    json parsed = parse_json_limited(reply->body).value_or(json(json::value_t::discarded));
    if (parsed.is_discarded()) return fail("Failed to parse response: the reply is not JSON");
    if (!parsed.is_object() || !parsed.contains("cid") || !parsed["cid"].is_string()) {
        return fail("Failed to parse response: missing text member `cid`");
    }

    // Stored: remove the file, unless a newer collection has replaced it meanwhile.
    {
        std::lock_guard guard(memory_backup_file_lock());
        // The path may by now name another file, so identity decides, not the name. A failed
        // removal is ignored: the backup is stored and its `cid` is still answered.
        if (auto now = platform::link_info(file); now && now->identity == opened->info.identity) {
            (void)platform::remove_file(file);
        }
    }
    return parsed["cid"].get<std::string>();
}

Result<uint64_t> download_memory_backup(const std::string& backup_id, const std::string& api_base,
                                        const std::string& token, platform::File& out,
                                        const BackupDownloadLimits& limits, StreamWatch* watch) {
    TRY(check_api_base(api_base));
    TRY(check_backup_id(backup_id));

    auto request = service_request("GET", fmt::format("{}/memory/download/{}", api_base, backup_id), token);
    // A limit of 0 from the caller falls back to the setting, and a setting of 0 to its default.
    const uint64_t cap = limits.max_bytes != 0
                             ? limits.max_bytes
                             : settings::number("MEMORY_DOWNLOAD_MAX_BYTES", settings::IfZero::UseDefault);
    // Bounds the whole exchange, whereas the upload limits only idle time.
    request.limits.total = limits.timeout;
    request.limits.max_body_bytes = cap;
    long status = 0;
    std::string error_body;  // of an answer outside 2xx, which is no backup
    uint64_t written = 0;
    std::string write_error;
    platform::HttpStreamHandlers handlers;
    // Keeps the status for `on_body`, which needs it to tell backup bytes from error text; while
    // it is still 0, a piece would count as error text.
    handlers.on_head = [&](const platform::HttpHead& head) {
        status = head.status;
        return true;
    };
    handlers.on_body = [&](std::string_view piece) {
        if (watch != nullptr) watch->held(piece.size());
        if (!is_http_success(status)) {
            error_body.append(piece);
            return true;
        }
        if (auto w = out.write_all(piece); !w) {
            // Returning false stops the stream, so the reason is saved here for the caller's
            // message.
            write_error = w.error().message();
            return false;
        }
        written += piece.size();
        return true;
    };
    auto end = platform::http_stream(request, handlers);
    // Comes first because a stream stopped by `on_body` may itself end in an error, which would
    // hide the real cause.
    if (!write_error.empty()) return fail(fmt::format("Failed to write download: {}", write_error));
    if (!end && end.error().kind == platform::HttpFailure::Setup)
        return fail(fmt::format("Failed to build client: {}", exchange_error(end.error())));
    if (!end && end.error().kind == platform::HttpFailure::TooLarge)
        return fail(fmt::format("Downloaded file exceeds the size limit of {} bytes", cap));
    if (!end) return fail(fmt::format("Download failed: {}", exchange_error(end.error())));
    // An answer outside 2xx is still a completed exchange, so it has to be tested apart from
    // `end`'s own failure.
    if (!is_http_success(end->status)) {
        return fail(fmt::format("Server returned {}: {}", end->status, platform::utf8_lossy(error_body)));
    }
    // `download_and_restore` uses this count as the sealed file's size. `out` stays open for the
    // caller to close, and after a failure it may hold part of a backup.
    return written;
}

}  // namespace kestrun::account

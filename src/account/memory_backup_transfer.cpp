#include "account/memory_backup_transfer.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "account/memory_backup_collect.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "shell/settings.h"

namespace kestrun::account {

namespace {

namespace fs = std::filesystem;

constexpr long kUploadStallSeconds = 300;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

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

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct BodySink {
    std::string data;
    uint64_t cap = 0;  // 0: unbounded
    bool exceeded = false;
};

size_t collect_body(char* ptr, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t length = size * count;
    if (sink->cap != 0 && sink->data.size() + length > sink->cap) {
        sink->exceeded = true;
        return 0;  // aborts the transfer
    }
    sink->data.append(ptr, length);
    return length;
}

struct HttpReply {
    long status = 0;
    std::string body;
};

// One exchange; blocks, so the pool is told. The error is curl's description.
struct Exchange {
    std::unique_ptr<CURL, CurlFree> curl;
    std::unique_ptr<curl_slist, SlistFree> headers;
    char error[CURL_ERROR_SIZE] = {};
    CURLcode code = CURLE_OK;
    BodySink sink;
};

Result<std::unique_ptr<Exchange>> new_exchange(const std::string& url, const std::string& token) {
    init_curl_once();
    auto ex = std::make_unique<Exchange>();
    ex->curl.reset(curl_easy_init());
    if (!ex->curl) return fail("cannot create an HTTP handle");
    CURL* c = ex->curl.get();
    ex->headers.reset(curl_slist_append(nullptr, fmt::format("Authorization: Bearer {}", token).c_str()));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex->error);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, ex->headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex->sink);
    return ex;
}

Result<HttpReply> perform(Exchange& ex) {
    {
        platform::BlockingSection blocking;
        ex.code = curl_easy_perform(ex.curl.get());
    }
    if (ex.code != CURLE_OK) return fail(ex.error[0] != '\0' ? std::string(ex.error) : curl_easy_strerror(ex.code));
    HttpReply reply;
    curl_easy_getinfo(ex.curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(ex.sink.data);
    return reply;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

std::string server_error(const HttpReply& reply) {
    return fmt::format("Server returned {}: {}", reply.status, platform::utf8_lossy(reply.body));
}

// True when `inner` lies below `outer`; both canonical.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() && i != inner.end();
}

// The sealed file, read without following a link; the error is the system's text or
// "not a regular file".
Result<platform::FileContent> read_encrypted_file(const fs::path& path) {
    auto content = platform::read_regular_file(path);
    if (!content) return fail(content.error().message());
    return std::move(*content);
}

}  // namespace

uint64_t numeric_setting(std::string_view name) {
    const auto text = settings::get(name);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) return value;
    // A broken override falls back to the compiled default.
    const auto fallback = settings::default_value(name);
    std::from_chars(fallback.data(), fallback.data() + fallback.size(), value);
    return value;
}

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
    const bool valid = !backup_id.empty() && std::ranges::all_of(backup_id, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!valid) return fail(fmt::format("Invalid backup id: {}", platform::utf8_lossy(backup_id)));
    return {};
}

Result<std::string> upload_memory_backup(const std::string& encrypted_path, const std::string& api_base,
                                         const std::string& token) {
    if (auto base = check_api_base(api_base); !base) return fail(base.error());

    std::error_code ec;
    const auto file = fs::canonical(encrypted_path, ec);
    if (ec) return fail(fmt::format("Invalid encrypted file path: {}", ec.message()));
    auto temp = platform::user_temp_dir();
    fs::path temp_canonical;
    if (temp) temp_canonical = fs::canonical(*temp, ec);
    if (!temp || ec || !lies_inside(file, temp_canonical)) return fail("Encrypted file must be in temp directory");
    // Only the sealed file the collection writes may leave the machine.
    if (file.filename() != kMemoryEncryptedFileName) return fail("Invalid encrypted file name");

    Result<platform::FileContent> sealed = [&] {
        std::lock_guard guard(memory_backup_file_lock());
        return read_encrypted_file(file);
    }();
    if (!sealed) return fail(fmt::format("Failed to read encrypted file: {}", sealed.error()));

    auto ex = new_exchange(fmt::format("{}/memory/upload", api_base), token);
    if (!ex) return fail(fmt::format("Upload failed: {}", ex.error()));
    std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init((*ex)->curl.get()));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, "file");
    curl_mime_filename(part, "memory-backup.enc");
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data(part, sealed->data.data(), sealed->data.size());
    curl_easy_setopt((*ex)->curl.get(), CURLOPT_MIMEPOST, mime.get());
    // No limit on the whole exchange (a large backup on a slow line takes what it takes),
    // but a connection that moves nothing for the stall time is given up.
    curl_easy_setopt((*ex)->curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt((*ex)->curl.get(), CURLOPT_LOW_SPEED_TIME, kUploadStallSeconds);

    auto reply = perform(**ex);
    if (!reply) return fail(fmt::format("Upload failed: {}", reply.error()));
    if (!success_status(reply->status)) return fail(server_error(*reply));

    json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) return fail("Failed to parse response: the reply is not JSON");
    if (!parsed.is_object() || !parsed.contains("cid") || !parsed["cid"].is_string()) {
        return fail("Failed to parse response: missing text member `cid`");
    }

    // Stored: remove the file, unless a newer collection has replaced it meanwhile.
    {
        std::lock_guard guard(memory_backup_file_lock());
        if (auto now = platform::link_info(file); now && now->identity == sealed->identity) {
            (void)platform::remove_file(file);
        }
    }
    return parsed["cid"].get<std::string>();
}

Result<std::string> download_memory_backup(const std::string& backup_id, const std::string& api_base,
                                           const std::string& token, const DownloadLimits& limits) {
    if (auto base = check_api_base(api_base); !base) return fail(base.error());
    if (auto id = check_backup_id(backup_id); !id) return fail(id.error());

    auto ex = new_exchange(fmt::format("{}/memory/download/{}", api_base, backup_id), token);
    if (!ex) return fail(fmt::format("Failed to build client: {}", ex.error()));
    const uint64_t cap = limits.max_bytes != 0 ? limits.max_bytes : numeric_setting("MEMORY_DOWNLOAD_MAX_BYTES");
    (*ex)->sink.cap = cap;
    curl_easy_setopt((*ex)->curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    curl_easy_setopt((*ex)->curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));

    auto reply = perform(**ex);
    if (!reply) {
        if ((*ex)->sink.exceeded || (*ex)->code == CURLE_FILESIZE_EXCEEDED) {
            return fail(fmt::format("Downloaded file exceeds the size limit of {} bytes", cap));
        }
        return fail(fmt::format("Download failed: {}", reply.error()));
    }
    if (!success_status(reply->status)) return fail(server_error(*reply));
    return std::move(reply->body);
}

}  // namespace kestrun::account

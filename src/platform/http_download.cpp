/*
 * Downloads a URL into a file through http_stream, hashing the bytes as they are written. The head
 * handler creates the file only for a 2xx answer; the body handler then writes each piece and
 * reports progress. A handler can only return false to stop, so it leaves its reason in `refused`,
 * which is examined before the result of the exchange. Once the file is closed and any expected
 * digest matches, keep() is called as the last step.
 */
#include "platform/http_client.h"

#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/outcome.h"
#include "platform/download_file.h"
#include "platform/http_error.h"
#include "platform/sha256.h"

// Downloads into a file, built on the streamed exchange of the HTTP client.
namespace kestrun::platform {

namespace {

// The file being written, with the digest of what went into it.
class Target {
public:
    explicit Target(std::filesystem::path path) : file_(std::move(path)) {}

    std::expected<void, HttpError> start() {
        if (auto created = file_.create(); !created) return fail_with("Failed to create", created.error());
        return {};
    }
    bool started() const { return file_.is_open(); }

    std::expected<void, HttpError> write(std::string_view piece) {
        // Hashing ahead of the write is harmless: a failed write ends the download, and the digest
        // is then never asked for.
        digest_.update(piece);
        if (auto written = file_.write(piece); !written) return fail_with("Failed to write", written.error());
        // Added only after a successful write, so progress never counts a piece that failed.
        received_ += piece.size();
        return {};
    }

    // Call once, after the last write. A failing close is reported as a failed write, and no
    // digest is given for such a file.
    std::expected<std::string, HttpError> finish() {
        if (auto closed = file_.close(); !closed) return fail_with("Failed to write", closed.error());
        return digest_.hex_digest();
    }

    void keep() { file_.keep(); }
    uint64_t received() const { return received_; }

private:
    std::unexpected<HttpError> fail_with(std::string_view what, const std::string& reason) const {
        const auto text = fmt::format("{} {}: {}", what, file_.path().string(), reason);
        return std::unexpected(http_error(HttpFailure::File, text));
    }

    DownloadFile file_;
    uint64_t received_ = 0;
    Sha256 digest_;
};

}  // namespace

HttpResult<HttpDownloaded> http_download(const HttpDownload& download, std::stop_token stop) {
    HttpRequest request;
    request.url = download.url;
    request.limits = download.limits;
    request.follow_redirects = download.follow_redirects;

    Target target(download.file);
    std::optional<HttpError> refused;  // why the handlers ended the exchange
    std::optional<uint64_t> total;
    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
        // Followed redirects don't reach this point, but a 3xx that was not followed does and is
        // refused like a 404, before a file is created.
        if (head.status < 200 || head.status > 299) {
            refused = http_error(HttpFailure::Status, fmt::format("HTTP {}", head.status));
            refused->status = head.status;
            return false;
        }
        // Stays empty when the answer declares no length, and on_progress then gets no total.
        total = head.content_length();
        if (auto opened = target.start(); !opened) {
            refused = std::move(opened.error());
            return false;
        }
        return true;
    };
    handlers.on_body = [&](std::string_view piece) {
        if (auto written = target.write(piece); !written) {
            refused = std::move(written.error());
            return false;
        }
        if (download.on_progress) download.on_progress(target.received(), total);
        return true;
    };

    auto end = http_stream(request, handlers, std::move(stop));
    // Must come before the check of `end`: after a handler returns false, the exchange reports
    // only "cancelled", while the real cause is here. The handlers don't know the final URL, so it
    // is filled in from whichever side of `end` is present.
    if (refused) {
        refused->url = end ? end->url : end.error().url;
        return std::unexpected(std::move(*refused));
    }
    if (!end) return std::unexpected(std::move(end.error()));
    if (!target.started()) {
        auto error = http_error(HttpFailure::Status, fmt::format("HTTP {}", end->status));
        error.status = end->status;
        error.url = end->url;
        return std::unexpected(std::move(error));
    }
    const auto digest = TRY(target.finish());
    // The expected digest is lower-cased first, so a caller may give its hex digits in either
    // case. A mismatch returns before keep().
    if (download.expected_sha256 && ascii_lower(*download.expected_sha256) != digest) {
        auto error = http_error(HttpFailure::Digest, fmt::format("SHA-256 mismatch: expected {}, got {}",
                                                                        ascii_lower(*download.expected_sha256),
                                                                        digest));
        error.status = end->status;
        error.url = end->url;
        return std::unexpected(std::move(error));
    }
    target.keep();
    return HttpDownloaded{target.received(), digest};
}

}  // namespace kestrun::platform

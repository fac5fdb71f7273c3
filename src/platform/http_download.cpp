#include "platform/http_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/text.h"
#include "shell/outcome.h"

// Downloads into a file, built on the streamed exchange of the HTTP client.
namespace kestrun::platform {

namespace {

HttpError download_failure(HttpFailure kind, std::string text) {
    HttpError error;
    error.kind = kind;
    error.summary = text;
    error.text = std::move(text);
    return error;
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        std::string out;
        for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The file being written: opened when the answer starts, removed unless kept.
class Target {
public:
    explicit Target(std::filesystem::path path) : path_(std::move(path)) {}
    ~Target() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !kept_) ::unlink(path_.c_str());
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    std::expected<void, HttpError> start() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return fail_with("Failed to create", errno);
        created_ = true;
        return {};
    }
    bool started() const { return fd_ >= 0; }

    std::expected<void, HttpError> write(std::string_view piece) {
        digest_.update(piece);
        for (auto rest = piece; !rest.empty();) {
            const auto n = ::write(fd_, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_with("Failed to write", errno);
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        received_ += piece.size();
        return {};
    }

    std::expected<std::string, HttpError> finish() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail_with("Failed to write", errno);
        return digest_.hex();
    }

    void keep() { kept_ = true; }
    uint64_t received() const { return received_; }

private:
    std::unexpected<HttpError> fail_with(std::string_view what, int error_number) const {
        const auto text = fmt::format("{} {}: {}", what, path_.string(), os_error_text(error_number));
        return std::unexpected(download_failure(HttpFailure::File, text));
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool created_ = false;
    bool kept_ = false;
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
        if (head.status < 200 || head.status > 299) {
            refused = download_failure(HttpFailure::Status, fmt::format("HTTP {}", head.status));
            refused->status = head.status;
            return false;
        }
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
    if (refused) {
        refused->url = end ? end->url : end.error().url;
        return std::unexpected(std::move(*refused));
    }
    if (!end) return std::unexpected(std::move(end.error()));
    if (!target.started()) {
        auto error = download_failure(HttpFailure::Status, fmt::format("HTTP {}", end->status));
        error.status = end->status;
        error.url = end->url;
        return std::unexpected(std::move(error));
    }
    const auto digest = TRY(target.finish());
    if (download.expected_sha256 && to_lower_bytes(*download.expected_sha256) != digest) {
        auto error = download_failure(HttpFailure::Digest, fmt::format("SHA-256 mismatch: expected {}, got {}",
                                                                        to_lower_bytes(*download.expected_sha256),
                                                                        digest));
        error.status = end->status;
        error.url = end->url;
        return std::unexpected(std::move(error));
    }
    target.keep();
    return HttpDownloaded{target.received(), digest};
}

}  // namespace kestrun::platform

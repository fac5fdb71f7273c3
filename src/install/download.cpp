/*
 * Runs requests through the platform's HTTP client and turns the ways they can end into the
 * installers' own errors. In stream_download two handlers pass head and body to the sink and note
 * in local variables why they broke off; once the transfer is over, those notes and the client's
 * result decide the DownloadStage. http_head is a plain request that needs no sink.
 */
#include "install/download.h"

#include "base/text_format.h"
#include "platform/http_client.h"
#include "shell/settings.h"

namespace kestrun::install {

DownloadLimits DownloadLimits::from_settings() {
    // The three settings replace the struct's built-in defaults, which hold only for limits built
    // without this function.
    DownloadLimits limits;
    limits.connect_timeout = settings::milliseconds("NODE_DOWNLOAD_CONNECT_TIMEOUT_MS");
    limits.low_speed_bytes = settings::number("NODE_DOWNLOAD_LOW_SPEED_BYTES");
    limits.low_speed_window = settings::milliseconds("NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS");
    return limits;
}

std::expected<void, DownloadError> stream_download(const std::string& url, const DownloadLimits& limits,
                                                   const DownloadSink& sink, std::stop_token stop) {
    platform::HttpRequest request;
    request.url = url;
    request.follow_redirects = 5;
    request.limits.connect = limits.connect_timeout;
    request.limits.low_speed_bytes = limits.low_speed_bytes;
    request.limits.low_speed_window = limits.low_speed_window;

    bool head_done = false;  // a final 2xx head has arrived
    long bad_status = 0;     // a final head outside 2xx
    std::optional<std::string> local_error;
    platform::HttpStreamHandlers handlers;
    handlers.on_head = [&](const platform::HttpHead& head) {
        if (!is_http_success(head.status)) {
            bad_status = head.status;
            // Returning false breaks off the transfer; bad_status keeps the reason for the checks
            // after it.
            return false;  // the body of an error answer is of no use
        }
        head_done = true;
        if (auto accepted = sink.on_head(head.content_length()); !accepted) {
            local_error = accepted.error();
            return false;
        }
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        // Keeps the sink from getting a chunk before its on_head was called.
        if (!head_done) return true;
        if (auto written = sink.on_chunk(chunk); !written) {
            local_error = written.error();
            return false;
        }
        return true;
    };
    auto end = platform::http_stream(request, handlers, stop);

    // The order of these checks matters. A noted reason comes before the client's own error, so a
    // 404 is reported as Status with 404 and a refusing sink as Local with its own text. A stop
    // comes before everything, even a transfer that has just completed.
    if (stop.stop_requested()) return std::unexpected(DownloadError{DownloadStage::Cancelled, "cancelled"});
    if (local_error) return std::unexpected(DownloadError{DownloadStage::Local, *local_error});
    if (bad_status != 0) return std::unexpected(DownloadError{DownloadStage::Status, "", bad_status});
    if (!end) {
        if (end.error().kind == platform::HttpFailure::Setup)
            return std::unexpected(DownloadError{DownloadStage::Request, "cannot create an HTTP handle"});
        // head_done tells the two apart: a refused connection is Request, a stall after a 200 head
        // is Body.
        return std::unexpected(DownloadError{head_done ? DownloadStage::Body : DownloadStage::Request, end.error().text});
    }
    if (!head_done) return std::unexpected(DownloadError{DownloadStage::Status, "", end->status});
    return {};
}

Result<long> http_head(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop) {
    platform::HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.limits.total = timeout;
    auto reply = platform::http_request(request, stop);
    if (!reply) {
        if (reply.error().kind == platform::HttpFailure::Setup) return fail("cannot create an HTTP handle");
        return fail(reply.error().text);
    }
    // An answer such as 404 is a value here, not a failure; the caller judges the status.
    return reply->head.status;
}

}  // namespace kestrun::install

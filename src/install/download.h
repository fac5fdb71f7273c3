#pragma once
// The installers' HTTP client: a streamed GET whose body goes chunk by chunk to the
// caller, and a HEAD whose only answer is the status; the platform's HTTP client underneath.
//
// A download has no limit on its total time. It ends when connecting takes longer than
// the connect time-out, or when fewer than `low_speed_bytes` arrive within one
// `low_speed_window`: a slow but steady line finishes, a stalled one gives way.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::install {

struct DownloadLimits {
    std::chrono::milliseconds connect_timeout{15000};
    uint64_t low_speed_bytes = 1024;
    std::chrono::milliseconds low_speed_window{30000};

    static DownloadLimits from_settings();
};

enum class DownloadStage {
    Request,  // no response head arrived (connection, TLS, name, stall before the head)
    Status,   // the final response head carried a status outside 200..299
    Body,     // the body broke off or stalled after a 2xx head
    Local,    // the sink refused the head or a chunk; its text is the whole error
    Cancelled,  // a stop was requested on the caller's stop token
};

struct DownloadError {
    DownloadStage stage;
    std::string text;  // the client's text, or the sink's error
    long status = 0;   // for Status
};

struct DownloadSink {
    // Called once the final 2xx head has arrived, with the stated content length.
    std::function<Status(std::optional<uint64_t> length)> on_head;
    // Called for each chunk of the body, in order.
    std::function<Status(std::string_view chunk)> on_chunk;
};

// GET `url`, following redirects. Blocks the calling thread (the task pool is told); a
// stop requested on `stop` ends it at once (Cancelled).
std::expected<void, DownloadError> stream_download(const std::string& url, const DownloadLimits& limits,
                                                   const DownloadSink& sink, std::stop_token stop = {});

// HEAD `url` under a total time-out; answers the final status or the client's error text.
Result<long> http_head(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace kestrun::install

#include "install/node_digest.h"

#include <cctype>
#include <fmt/format.h>

#include "base/text_format.h"
#include "install/node_runtime.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/settings.h"

namespace kestrun::install {

namespace {

// A checksum list of one release is a few kilobytes; anything much larger is not one.
constexpr size_t kMaxChecksumListBytes = 256 * 1024;

constexpr std::string_view kOfficialName = "Official";

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// https, or plain http to this machine (the test hosts).
bool trusted_transport(std::string_view url) {
    if (url.starts_with("https://")) return true;
    for (std::string_view local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                   "http://[::1]:", "http://[::1]/"}) {
        if (url.starts_with(local)) return true;
    }
    return false;
}

// The list's address: the archive's, with the list's name in place of the file's.
std::string checksum_list_url(const std::string& archive_url) {
    return archive_url.substr(0, archive_url.rfind('/') + 1) + std::string(kNodeChecksumFile);
}

struct ListFetch {
    bool reached = false;  // the host answered (a missing list is an answer)
    Result<std::string> text = fail("");
};

ListFetch fetch_checksum_list(const std::string& url, const DownloadLimits& limits) {
    if (!trusted_transport(url)) return {true, fail(fmt::format("{} is not an https address", url))};
    std::string body;
    DownloadSink sink;
    sink.on_head = [](std::optional<uint64_t> length) -> Status {
        if (length && *length > kMaxChecksumListBytes) return fail("the checksum list is too large");
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> Status {
        if (body.size() + chunk.size() > kMaxChecksumListBytes) return fail("the checksum list is too large");
        body.append(chunk);
        return {};
    };
    auto done = stream_download(url, limits, sink);
    if (done) return {true, std::move(body)};
    switch (done.error().stage) {
        case DownloadStage::Request:
        case DownloadStage::Body:
            return {false, fail(done.error().text)};
        case DownloadStage::Status:
            // A server error says nothing about the list; a 4xx says it is not there.
            return {done.error().status < 500, fail(fmt::format("HTTP {}", http_status_text(done.error().status)))};
        case DownloadStage::Local:
            return {true, fail(done.error().text)};
    }
    return {false, fail(done.error().text)};
}

Result<std::string> pinned_or_empty(const App& app, const std::string& file) {
    const auto pinned = platform::trim_white_space(settings::get(node_digest_setting(file)));
    if (pinned.empty()) return std::string();
    if (!is_hex_digest(pinned)) {
        install_log(app, "error", fmt::format("[Install] The pinned SHA-256 digest for {} is not valid", file));
        return fail(fmt::format("No valid SHA-256 digest is configured for {}; refusing to install it", file));
    }
    return lower(pinned);
}

}  // namespace

Result<std::string> digest_from_checksum_list(std::string_view text, std::string_view file) {
    std::optional<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line.size() < 67 || !is_hex_digest(line.substr(0, 64)) || line.substr(64, 2) != "  " ||
            line[66] == ' ') {
            return fail(fmt::format("{} holds a malformed line", kNodeChecksumFile));
        }
        if (line.substr(66) != file) continue;
        if (found) return fail(fmt::format("{} lists {} more than once", kNodeChecksumFile, file));
        found = lower(std::string(line.substr(0, 64)));
    }
    if (!found) return fail(fmt::format("{} does not list {}", kNodeChecksumFile, file));
    return *found;
}

Result<std::string> expected_node_digest(const App& app, const std::string& file,
                                         const std::vector<NodeDownloadSource>& sources, const DownloadLimits& limits) {
    const auto pinned = TRY(pinned_or_empty(app, file));
    if (!pinned.empty()) return pinned;

    // The official list first; a mirror's copy only when the official site cannot be reached.
    std::vector<const NodeDownloadSource*> order;
    for (const auto& s : sources) {
        if (s.name == kOfficialName) order.insert(order.begin(), &s);
        else order.push_back(&s);
    }
    std::string last_error = "no source";
    for (const auto* source : order) {
        const auto url = checksum_list_url(source->url);
        install_log(app, "info", fmt::format("[Install] Fetching {} from {}: {}", kNodeChecksumFile, source->name, url));
        auto fetched = fetch_checksum_list(url, limits);
        if (fetched.text) {
            auto digest = digest_from_checksum_list(*fetched.text, file);
            if (!digest) {
                last_error = fmt::format("{}: {}", source->name, digest.error());
                break;
            }
            install_log(app, "info",
                        fmt::format("[Install] Expected SHA-256 of {} taken from {} of {}", file, kNodeChecksumFile,
                                    source->name));
            return digest;
        }
        last_error = fmt::format("{}: {}", source->name, fetched.text.error());
        install_log(app, "warn", fmt::format("[Install] {} from {} failed: {}", kNodeChecksumFile, source->name,
                                             fetched.text.error()));
        // A host that answered has spoken: its missing list is not a reason to ask a mirror.
        if (fetched.reached) break;
        if (source->name == kOfficialName) {
            install_log(app, "warn",
                        fmt::format("[Install] Official site not reachable; using a mirror's {}", kNodeChecksumFile));
        }
    }
    install_log(app, "error", fmt::format("[Install] No SHA-256 digest for {}: {}", file, last_error));
    return fail(fmt::format("No valid SHA-256 digest is available for {} ({}); refusing to install it", file,
                            last_error));
}

}  // namespace kestrun::install

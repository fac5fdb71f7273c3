/*
 * Finds the SHA-256 digest that the runtime archive has to match before it is unpacked. A valid
 * pinned setting ends the search without network access, and a malformed one ends it with an error
 * instead of falling back to the lists. Otherwise the sources are tried in turn: a list is fetched
 * into memory, its signature is checked in a subfolder of that source's own, and only the verified
 * text is parsed for the archive's line. A source that fails at one of these steps adds a reason
 * and gives way to the next; a requested stop ends the search.
 */
#include "install/node_digest.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text_format.h"
#include "install/archive_file.h"
#include "install/node_runtime.h"
#include "install/release_signature.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::install {

namespace fs = std::filesystem;

namespace {

// A checksum list of one release is a few kilobytes; anything much larger is not one.
constexpr size_t kMaxChecksumListBytes = 256 * 1024;

// Has to equal the name that node_download_sources gives the official entry: expected_node_digest
// recognises it by this text alone, and with another spelling that source would just keep its
// place in the given order.
constexpr std::string_view kOfficialName = "Official";

// Accepts both letter cases, so callers lower-case the digest before handing it on.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!ascii_is_xdigit(c)) return false;
    }
    return true;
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

// A file of the release folder beside the archive.
std::string release_file_url(const std::string& archive_url, std::string_view name) {
    // Keeps everything through the last slash, so "v1/node.tar.gz" gives "v1/SHASUMS256.txt".
    // Without a slash, npos + 1 wraps to 0 and the bare name is left.
    return archive_url.substr(0, archive_url.rfind('/') + 1) + std::string(name);
}

// One small file of a release folder: its bytes, or nothing when the host says it has no
// such file (a 4xx); an error for anything else.
Result<std::optional<std::string>> fetch_release_file(const std::string& url, const DownloadLimits& limits,
                                                      const std::stop_token& stop) {
    if (!trusted_transport(url)) return fail(fmt::format("{} is not an https address", url));
    std::string body;
    DownloadSink sink;
    // Refuses an oversized file by its stated length, before its body is read; a response without
    // a length passes and is left to on_chunk.
    sink.on_head = [](std::optional<uint64_t> length) -> Status {
        if (length && *length > kMaxChecksumListBytes) return fail("the file is too large for a checksum list");
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> Status {
        // Counts the bytes that really arrive, since the stated length may be absent. Checking
        // before the append keeps body at 262144 bytes or fewer.
        if (body.size() + chunk.size() > kMaxChecksumListBytes) return fail("the file is too large for a checksum list");
        body.append(chunk);
        return {};
    };
    auto done = stream_download(url, limits, sink, stop);
    if (done) return std::optional(std::move(body));
    switch (done.error().stage) {
        case DownloadStage::Status:
            // A server error says nothing about the file; a 4xx says it is not there.
            if (done.error().status < 500) return std::optional<std::string>();
            return fail(fmt::format("HTTP {}", http_status_text(done.error().status)));
        case DownloadStage::Cancelled:
            return fail(std::string(kRunCancelled));
        case DownloadStage::Request:
        case DownloadStage::Body:
        case DownloadStage::Local:
            break;
    }
    return fail(done.error().text);
}

// The checksum list of one source as its signature vouches for it: the clear-signed
// list, else the plain list with its detached signature. `work` is a fresh private
// folder. The error is the reason, ready to follow the source's name.
Result<VerifiedText> signed_checksum_list(const App& app, const std::string& archive_url, const DownloadLimits& limits,
                                          const fs::path& work, const std::stop_token& stop) {
    // Only an absent file leads on to the detached pair. A 5xx or a broken transfer returns from
    // here and ends this source.
    auto clear_signed = TRY(fetch_release_file(release_file_url(archive_url, kNodeClearSignedChecksumFile), limits, stop));
    if (clear_signed) {
        auto verified = verify_clearsigned(app, *clear_signed, work, stop);
        // A clear-signed list that is published but does not verify ends the source as well; the
        // detached signature is no second chance for it.
        if (!verified) return fail(fmt::format("{} does not verify: {}", kNodeClearSignedChecksumFile, verified.error()));
        return verified;
    }
    auto list = TRY(fetch_release_file(release_file_url(archive_url, kNodeChecksumFile), limits, stop));
    if (!list) return fail(fmt::format("no {} is published", kNodeChecksumFile));
    auto signature = TRY(fetch_release_file(release_file_url(archive_url, kNodeChecksumSignatureFile), limits, stop));
    if (!signature) {
        return fail(fmt::format("{} is not signed (neither {} nor {} is published)", kNodeChecksumFile,
                                kNodeClearSignedChecksumFile, kNodeChecksumSignatureFile));
    }
    auto verified = verify_detached(app, *list, *signature, work, stop);
    if (!verified) return fail(fmt::format("{} does not verify: {}", kNodeChecksumSignatureFile, verified.error()));
    return verified;
}

// Three outcomes: an empty string when nothing is pinned, the lower-case digest, or an error for a
// malformed pin, which stops the install.
Result<std::string> pinned_or_empty(const App& app, const std::string& file) {
    // The setting's name comes from the archive's: "node-v1.2.3-linux-x64.tar.gz" is looked up as
    // NODE_SHA256_NODE_V1_2_3_LINUX_X64_TAR_GZ.
    const auto pinned = platform::trim_white_space(settings::get(node_digest_setting(file)));
    if (pinned.empty()) return std::string();
    if (!is_hex_digest(pinned)) {
        install_log(app, "error", fmt::format("[Install] The pinned SHA-256 digest for {} is not valid", file));
        return fail(fmt::format("No valid SHA-256 digest is configured for {}; refusing to install it", file));
    }
    // The downloaded archive's digest is compared with this one as plain text, so letter case
    // matters.
    return ascii_lower(pinned);
}

}  // namespace

Result<std::string> digest_from_checksum_list(std::string_view text, std::string_view file) {
    std::optional<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // 64 digits, two spaces and at least one name character make 67. The size test comes first
        // and keeps line[66] in range.
        if (line.size() < 67 || !is_hex_digest(line.substr(0, 64)) || line.substr(64, 2) != "  " ||
            line[66] == ' ') {
            return fail(fmt::format("{} holds a malformed line", kNodeChecksumFile));
        }
        // The format check above has already run, so a malformed line rejects the whole list even
        // when it concerns another file or follows the match.
        if (line.substr(66) != file) continue;
        // The loop goes on after a match to catch this; a repeated entry is refused even if both
        // digests are equal.
        if (found) return fail(fmt::format("{} lists {} more than once", kNodeChecksumFile, file));
        found = ascii_lower(std::string(line.substr(0, 64)));
    }
    if (!found) return fail(fmt::format("{} does not list {}", kNodeChecksumFile, file));
    return *found;
}

Result<std::string> expected_node_digest(const App& app, const std::string& file,
                                         const std::vector<NodeDownloadSource>& sources, const DownloadLimits& limits,
                                         std::stop_token stop) {
    const auto pinned = TRY(pinned_or_empty(app, file));
    if (!pinned.empty()) return pinned;

    // The official list first; a mirror's is as good once its signature verifies.
    std::vector<const NodeDownloadSource*> order;
    // With the order China mirror, China mirror (alt), Official, the result is Official, China
    // mirror, China mirror (alt): the others keep their relative order. The pointers refer into
    // `sources`, which must not change meanwhile.
    for (const auto& s : sources) {
        if (s.name == kOfficialName) order.insert(order.begin(), &s);
        else order.push_back(&s);
    }
    // The lists, the keyring and gpgv's home: in the panel's private temporary folder
    // (callers outside the install lock have no install root to write in).
    const auto temp = platform::user_temp_dir();
    if (!temp) return fail(fmt::format("Failed to create temp dir: {}", temp.error()));
    const auto work = TRY(make_install_folder(*temp, "node-sums-"));
    std::vector<std::string> reasons;
    for (const auto* source : order) {
        if (stop.stop_requested()) return fail(std::string(kRunCancelled));
        // Each failed source adds one reason, so the count names a new folder every time: "0",
        // then "1". No source meets files left by an earlier one.
        const auto folder = work.path() / std::to_string(reasons.size());
        std::error_code ec;
        fs::create_directory(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);  // gpgv's home
        install_log(app, "info",
                    fmt::format("[Install] Fetching the signed {} from {}: {}", kNodeChecksumFile, source->name,
                                release_file_url(source->url, kNodeChecksumFile)));
        auto list = signed_checksum_list(app, source->url, limits, folder, stop);
        // A stop during the fetch comes back as an ordinary error. Testing here reports a
        // cancellation instead of blaming the source and trying the next.
        if (stop.stop_requested()) return fail(std::string(kRunCancelled));
        // A properly signed list that lacks the archive counts as a failure like a bad signature,
        // and the next source is tried.
        Result<std::string> digest = list ? digest_from_checksum_list(list->text, file) : fail(list.error());
        if (digest) {
            // A digest exists only if the list verified, so reading list->fingerprint is valid
            // here.
            install_log(app, "info",
                        fmt::format("[Install] {} of {} is signed by {}", kNodeChecksumFile, source->name,
                                    list->fingerprint));
            install_log(app, "info",
                        fmt::format("[Install] Expected SHA-256 of {} taken from {} of {}", file, kNodeChecksumFile,
                                    source->name));
            return digest;
        }
        reasons.push_back(fmt::format("{}: {}", source->name, digest.error()));
        install_log(app, "warn", fmt::format("[Install] {} of {} refused: {}", kNodeChecksumFile, source->name,
                                             digest.error()));
    }
    std::string why;
    for (const auto& reason : reasons) why += (why.empty() ? "" : "; ") + reason;
    // Reached only when `sources` is empty, because each pass of the loop either returns or adds a
    // reason.
    if (why.empty()) why = "no source";
    install_log(app, "error", fmt::format("[Install] No SHA-256 digest for {}: {}", file, why));
    return fail(fmt::format("No valid SHA-256 digest is available for {} ({}); refusing to install it", file, why));
}

}  // namespace kestrun::install

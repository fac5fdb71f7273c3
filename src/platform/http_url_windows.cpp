/*
 * Splits URL text into its parts and builds two things on the split: the absolute form of a
 * reference found at some base URL, and the host, port and request target needed for a connection.
 * Both begin with `parse`, which checks the form of the scheme only; its callers decide which
 * parts must be there. Resolving then picks each part from the reference or the base, clears dot
 * segments and joins the result again. Splitting goes on through `host_and_port`, and `url_host`
 * rests on it, so both refuse the same URLs. Nothing is kept between calls.
 */
#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/http_client.h"
#include "base/ascii.h"
#include "platform/windows/http_url.h"

// URLs read and resolved by the rules of RFC 3986 (the Windows build has no libcurl to
// ask).
namespace kestrun::platform {

namespace {

// The optionals keep "absent" apart from "empty": "/a?" has an empty query, which `compose` writes
// back as "?", while "/a" has none.
struct Reference {
    std::optional<std::string> scheme, authority;
    std::string path;
    std::optional<std::string> query, fragment;
};

// RFC 3986 appendix B, written out.
Reference parse(std::string_view text) {
    Reference r;
    const auto colon = text.find(':');
    const auto first_stop = text.find_first_of("/?#");
    // A colon ends a scheme only before the first '/', '?' or '#': in "/a:b" it stands at 2 and
    // the stop at 0, so there is no scheme. `colon > 0` also keeps `text[0]` from being read on
    // empty text.
    if (colon != std::string_view::npos && colon > 0 && colon < first_stop && ascii_is_alpha(text[0]) &&
        std::all_of(text.begin(), text.begin() + static_cast<long>(colon), [](char c) {
            return ascii_is_alnum(c) || c == '+' || c == '-' || c == '.';
        })) {
        r.scheme = ascii_lower(std::string(text.substr(0, colon)));
        text.remove_prefix(colon + 1);
    }
    // The fragment is cut before the query because a '?' after '#' belongs to the fragment:
    // "/a#b?c" has the fragment "b?c" and no query.
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        r.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        r.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    // Query and fragment are gone by now, so only '/' can end the authority: "//h:81/x" has `end`
    // 6, authority "h:81" and path "/x".
    if (text.starts_with("//")) {
        const auto end = text.find('/', 2);
        r.authority = std::string(text.substr(2, end == std::string_view::npos ? end : end - 2));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    r.path = std::string(text);
    return r;
}

// Moves one segment at a time from `path` to `out`, and ".." takes the last one out again:
// "/a/b/../c" builds "/a", "/a/b", goes back to "/a" and ends as "/a/c".
std::string remove_dot_segments(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const auto slash = out.rfind('/');
            // With `out` already empty there is no slash to find and nothing to take back, so
            // "/../a" becomes "/a".
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            // The search starts at 1 to step over the segment's own leading slash; from 0 it would
            // find that slash, take nothing and loop forever.
            const auto next = path.find('/', 1);
            out += path.substr(0, next);
            path = next == std::string_view::npos ? std::string_view() : path.substr(next);
        }
    }
    return out;
}

std::string compose(const Reference& r) {
    std::string out = *r.scheme + ":";
    if (r.authority) out += "//" + *r.authority;
    out += r.path.empty() && r.authority ? "/" : r.path;
    if (r.query) out += "?" + *r.query;
    if (r.fragment) out += "#" + *r.fragment;
    return out;
}

// Host and port of an authority ("user@host:port", "[::1]:8080").
std::optional<std::pair<std::string, std::optional<std::string>>> host_and_port(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Brackets come first because the colons inside them separate no port: "[::1]:8080" gives the
    // host "::1", without brackets, and the port "8080".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        std::optional<std::string> port;
        if (!rest.empty()) port = std::string(rest.substr(1));
        return std::pair{std::string(authority.substr(1, close - 1)), port};
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::pair{std::string(authority), std::optional<std::string>()};
    return std::pair{std::string(authority.substr(0, colon)), std::optional(std::string(authority.substr(colon + 1)))};
}

}  // namespace

// The reference's own parts win from the first one it has, and the base fills in those before it.
// The fragment is never taken from the base.
std::optional<std::string> resolve_url(const std::string& base_text, const std::string& reference) {
    const auto base = parse(base_text);
    if (!base.scheme || !base.authority) return std::nullopt;
    const auto ref = parse(reference);
    Reference target;
    if (ref.scheme) {
        target = ref;
        target.path = remove_dot_segments(ref.path);
        if (!target.authority) return std::nullopt;
    } else {
        target.scheme = base.scheme;
        target.fragment = ref.fragment;
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = remove_dot_segments(ref.path);
            target.query = ref.query;
        } else {
            target.authority = base.authority;
            if (ref.path.empty()) {
                target.path = base.path;
                target.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path.starts_with('/')) {
                    target.path = remove_dot_segments(ref.path);
                } else {
                    // The base's last segment gives way to the reference: "c" against "/a/b"
                    // becomes "/a/" plus "c". A base without a path counts as "/".
                    const auto slash = base.path.rfind('/');
                    const auto directory = slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1);
                    target.path = remove_dot_segments(directory + ref.path);
                }
                target.query = ref.query;
            }
        }
    }
    if (target.authority->empty()) return std::nullopt;
    return compose(target);
}

std::optional<std::string> url_host(const std::string& url) {
    auto parts = windows::split_url(url);
    if (!parts) return std::nullopt;
    return ascii_lower(parts->host);
}

namespace windows {

std::optional<UrlParts> split_url(const std::string& url) {
    const auto r = parse(url);
    if (!r.scheme || !r.authority) return std::nullopt;
    auto host = host_and_port(*r.authority);
    if (!host || host->first.empty()) return std::nullopt;
    UrlParts parts;
    parts.scheme = *r.scheme;
    parts.host = host->first;
    parts.port = parts.scheme == "https" ? 443 : 80;
    if (host->second && !host->second->empty()) {
        unsigned port = 0;
        const auto& text = *host->second;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // `from_chars` stops at the first non-digit without an error, so "80x" is caught only by
        // `end`. The range is checked before the cast, which would turn 65536 into 0.
        if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
        parts.port = static_cast<uint16_t>(port);
    }
    parts.target = r.path.empty() ? "/" : r.path;
    if (r.query) parts.target += "?" + *r.query;
    return parts;
}

}  // namespace windows

}  // namespace kestrun::platform

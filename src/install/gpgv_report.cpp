#include "install/gpgv_report.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/ascii.h"

namespace kestrun::install {

namespace {

constexpr std::string_view kStatusPrefix = "[GNUPG:] ";
// gpgv's verbose notes on a key: "gpgv: Note: signature key <id> expired <date>" before
// each KEYEXPIRED, and "gpgv: Note: signature key <id> has been revoked".
constexpr std::string_view kKeyNote = "signature key ";
constexpr std::string_view kExpiredNoteEnd = " expired";
constexpr std::string_view kRevokedNoteEnd = " has been revoked";

// How far ahead of the clock a signature's date may lie: clocks drift, and a release is
// signed shortly before it is published.
constexpr int64_t kClockSkewSeconds = 24 * 60 * 60;

// Calls `each` with every line of `text`, without its line end.
template <class Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        each(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The next word of `rest` (up to a blank), which is then passed over.
std::string_view next_word(std::string_view& rest) {
    const auto space = rest.find(' ');
    const auto word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

// The key id of a fingerprint: the last 16 hex digits of a v4 fingerprint (40 digits),
// the first 16 of a v5 one (64 digits).
std::string key_id(std::string_view fingerprint) {
    if (fingerprint.size() == 64) return ascii_upper(fingerprint.substr(0, 16));
    if (fingerprint.size() >= 16) return ascii_upper(fingerprint.substr(fingerprint.size() - 16));
    return ascii_upper(fingerprint);
}

// The key id a verbose note on a key names, when the line is one whose words after the
// key id start with `what`.
std::optional<std::string> noted_key(std::string_view line, std::string_view what) {
    const auto at = line.find(kKeyNote);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + kKeyNote.size());
    const auto id = next_word(rest);
    if (id.size() != 16 || !std::ranges::all_of(id, [](char c) { return ascii_is_xdigit(c); }))
        return std::nullopt;
    if (!line.substr(at + kKeyNote.size() + id.size()).starts_with(what)) return std::nullopt;
    return ascii_upper(id);
}

void read_validsig(GpgvSignature& signature, std::string_view rest) {
    signature.fingerprint = std::string(next_word(rest));
    (void)next_word(rest);  // sig_creation_date
    signature.made = gpgv_time(next_word(rest));
    // expire-timestamp, sig-version, reserved, pubkey-algo, hash-algo, sig-class
    for (int i = 0; i < 6; ++i) (void)next_word(rest);
    const auto primary = next_word(rest);
    signature.primary_fingerprint = primary.empty() ? signature.fingerprint : std::string(primary);
}

// Why one signature does not count; nothing when it does.
std::optional<std::string> refusal_of(const GpgvSignature& signature, int64_t now) {
    const auto has = [&](const char* keyword) { return signature.keywords.contains(keyword); };
    if (has("BADSIG")) return "bad signature";
    if (has("REVKEYSIG")) return "signed by a revoked key";
    if (has("EXPSIG")) return "the signature has expired";
    if (has("NO_PUBKEY")) return "not signed by a Node.js release key";
    if (has("ERRSIG") || !(has("GOODSIG") || has("EXPKEYSIG")) || !has("VALIDSIG")) return "";
    // gpgv says EXPKEYSIG rather than REVKEYSIG for a revoked key that has expired too;
    // its note still names the key (a subkey is noted revoked when its primary key is).
    for (const auto& fingerprint : {signature.fingerprint, signature.primary_fingerprint}) {
        if (signature.revoked_keys.contains(key_id(fingerprint))) return "signed by a revoked key";
    }
    // The signer picks a signature's date: a key stolen and revoked since could otherwise
    // sign ahead, for a time nobody has checked it against yet.
    if (signature.made && *signature.made > now + kClockSkewSeconds) return "signed in the future";
    // The key's end: the earlier of the signing key's and its primary key's expiry.
    std::optional<int64_t> expiry;
    for (const auto& fingerprint : {signature.fingerprint, signature.primary_fingerprint}) {
        const auto found = signature.key_expiry.find(key_id(fingerprint));
        if (found != signature.key_expiry.end()) expiry = std::min(expiry.value_or(found->second), found->second);
    }
    if (!expiry) {
        if (has("EXPKEYSIG")) return "signed by an expired key";  // when it expired is not known
        return std::nullopt;
    }
    if (!signature.made || *signature.made >= *expiry) return "signed after its key expired";
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> gpgv_time(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.find('T') == std::string_view::npos) {
        int64_t seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return seconds;
    }
    // yyyymmddThhmmss
    if (text.size() != 15 || text[8] != 'T') return std::nullopt;
    int parts[6] = {};
    const size_t at[6] = {0, 4, 6, 9, 11, 13};
    const size_t length[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        const auto piece = text.substr(at[i], length[i]);
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{parts[0]}, month{static_cast<unsigned>(parts[1])}, day{static_cast<unsigned>(parts[2])}};
    if (!date.ok() || parts[3] > 23 || parts[4] > 59 || parts[5] > 60) return std::nullopt;
    return sys_days{date}.time_since_epoch() / seconds(1) + parts[3] * 3600 + parts[4] * 60 + parts[5];
}

GpgvReport read_gpgv_report(std::string_view stream) {
    GpgvReport report;
    std::optional<std::string> noted;  // the key of the expiry note just before
    for_each_line(stream, [&](std::string_view line) {
        if (!line.starts_with(kStatusPrefix)) {
            if (auto key = noted_key(line, kExpiredNoteEnd)) noted = std::move(key);
            if (auto key = noted_key(line, kRevokedNoteEnd); key && !report.signatures.empty()) {
                report.signatures.back().revoked_keys.insert(std::move(*key));
            }
            return;
        }
        auto rest = line.substr(kStatusPrefix.size());
        const std::string keyword(next_word(rest));
        // A KEYEXPIRED belongs to the note right before it, and to nothing else.
        std::optional<std::string> key = std::exchange(noted, std::nullopt);
        if (keyword == "NODATA") report.no_data = true;
        if (keyword == "NEWSIG") report.signatures.emplace_back();
        if (report.signatures.empty()) return;  // before the first signature
        auto& signature = report.signatures.back();
        signature.keywords.insert(keyword);
        if (keyword == "VALIDSIG") {
            read_validsig(signature, rest);
        } else if (keyword == "KEYEXPIRED") {
            // 0: the key has no expiry of its own (a subkey counted expired with its
            // primary key, whose own expiry gpgv notes as well).
            const auto when = gpgv_time(next_word(rest));
            if (!key || !when || *when == 0) return;
            auto [entry, added] = signature.key_expiry.emplace(*key, *when);
            if (!added) entry->second = std::min(entry->second, *when);
        }
    });
    return report;
}

std::optional<std::string> gpgv_refusal(const GpgvReport& report, int64_t now) {
    if (report.no_data || report.signatures.empty()) return "no signature found";
    for (const auto& signature : report.signatures) {
        if (auto refused = refusal_of(signature, now)) return refused;
    }
    return std::nullopt;
}

std::string gpgv_notes(std::string_view stream) {
    std::string notes;
    for_each_line(stream, [&](std::string_view line) {
        if (line.starts_with(kStatusPrefix)) return;
        notes.append(line);
        notes += '\n';
    });
    return notes;
}

}  // namespace kestrun::install

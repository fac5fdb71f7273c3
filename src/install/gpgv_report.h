#pragma once
// What gpgv says of the signatures it checked, read from its status lines ("[GNUPG:] ...")
// and its verbose notes on one stream, and the rule that decides whether they count.
//
// A signature counts when gpgv calls it good (GOODSIG, or EXPKEYSIG: good, by a key that
// has expired since) with VALIDSIG, neither the signing key nor its primary key is
// revoked, its time (VALIDSIG's sig-timestamp) lies at most a day ahead of now, and it was
// made while its key was valid: before the expiry of the signing key and of that key's
// primary key. gpgv reports a revoked key by REVKEYSIG only while the key has not expired;
// past its expiry it says EXPKEYSIG, and the revocation shows only in its verbose note
// "Note: signature key <key id> has been revoked" (no KEYREVOKED status), which names the
// signing key (a subkey is noted revoked when its primary key is) and comes for every
// revoked signing subkey of the signer's key as the key is looked up, so only a note
// naming the signing key or its primary key refuses.
//
// gpgv's KEYEXPIRED names no key, and it comes for every expired signing subkey of the
// signer's key, used or not, as the key is looked up; run with --verbose, gpgv writes
// "Note: signature key <key id> expired ..." right before each KEYEXPIRED, so with the
// status on the same stream (--status-fd 2) each expiry is tied to its key. A subkey
// without an expiry of its own is noted as expired at 0 once its primary key has expired;
// that 0 is passed over, the primary key's own note gives the date. A signature by a key
// said to be expired whose expiry cannot be tied to it is refused.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::install {

// One signature of gpgv's report, from its NEWSIG to the next.
struct GpgvSignature {
    std::set<std::string> keywords;
    std::string fingerprint;          // VALIDSIG: the signing key (a subkey, often)
    std::string primary_fingerprint;  // VALIDSIG: its primary key
    std::optional<int64_t> made;      // VALIDSIG's sig-timestamp, seconds since 1970
    // Earliest KEYEXPIRED time seen for each key id (16 upper-case hex digits).
    std::map<std::string, int64_t> key_expiry;
    // The key ids gpgv noted as revoked.
    std::set<std::string> revoked_keys;
};

struct GpgvReport {
    std::vector<GpgvSignature> signatures;
    bool no_data = false;  // NODATA: no signature where one was expected
};

// gpgv's stream read (status and notes interleaved); lines without meaning here are
// passed over.
GpgvReport read_gpgv_report(std::string_view stream);

// Why the report's signatures do not count, in a few words ("bad signature", "signed
// after its key expired", "signed in the future", ...), or an empty text when gpgv gave no
// verdict this knows (a signature it could not check for another reason: its own words
// say why); nothing when there is at least one signature and every one counts. `now`:
// seconds since 1970.
std::optional<std::string> gpgv_refusal(const GpgvReport& report, int64_t now);

// The lines of `stream` that are not status lines: what gpgv said to a person.
std::string gpgv_notes(std::string_view stream);

// A status time: seconds since 1970, or ISO 8601 "yyyymmddThhmmss" (UTC).
std::optional<int64_t> gpgv_time(std::string_view text);

}  // namespace kestrun::install

#pragma once
// Which page of the panel answers each message the phones send. Every page of the panel (the
// window's, or each browser tab of --serve-ui) runs the message bridge and sees every message
// at the same moment; each asks this one record before it takes a message in, and exactly
// one is granted it. A grant is a lease: the holder renews it (by claiming again) while it
// works, and a holder that goes away (a page closed or reloaded mid-answer) loses it once the
// lease lapses, so another page, or the same page's next load, takes the message up. A
// message whose answer is complete is done and never granted again. The record lives with
// the panel process; a panel started afresh starts with an empty one (the pages' own memory
// of what they dispatched covers what came before).
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/outcome.h"

namespace kestrun::gateway {

enum class ClaimAnswer {
    Granted,   // the caller holds the message; nobody held it before
    Retaken,   // the caller holds it after an earlier holder let it go or its lease lapsed
    Renewed,   // the caller held it already; its lease starts again
    Held,      // another page holds it
    Done,      // its answer is complete
};

// The answer's word for the page: "granted", "retaken", "renewed", "held", "done".
std::string_view claim_answer_name(ClaimAnswer answer);

struct Claim {
    ClaimAnswer answer;
    // When the message was first granted, whoever holds it now: a page that takes it up
    // names its task folder by this moment, so it works on in the folder begun before.
    std::chrono::system_clock::time_point first_granted;
};

class MessageClaims {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // `lease` is taken within kShortestClaimLease and kLongestClaimLease.
    explicit MessageClaims(std::chrono::milliseconds lease, Clock now = std::chrono::steady_clock::now,
                           WallClock wall = std::chrono::system_clock::now);

    Claim claim(std::string_view message_id, std::string_view page_id);
    // The holder gives the message up unanswered: the next claim retakes it at once. Anyone
    // else's release changes nothing. Answers whether the message was let go.
    bool release(std::string_view message_id, std::string_view page_id);
    // The answer is complete. Refused (false) while another page holds the message.
    bool finish(std::string_view message_id, std::string_view page_id);

    std::chrono::milliseconds lease() const { return lease_; }
    // Messages the record knows (held, let go or done).
    std::size_t size() const;

private:
    struct Entry {
        std::string holder;  // empty: nobody holds it
        std::chrono::steady_clock::time_point until;
        std::chrono::system_clock::time_point first_granted;
        bool done = false;
    };
    void forget_oldest();

    const std::chrono::milliseconds lease_;
    const Clock now_;
    const WallClock wall_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::string> order_;  // message ids, first claimed first
};

// The bounds of a lease: renewals every quarter of it must be possible, and a lease past the
// clock's range would wrap to one already lapsed (two pages could then both take a message).
inline constexpr std::chrono::milliseconds kShortestClaimLease{1000};
inline constexpr std::chrono::milliseconds kLongestClaimLease{60 * 60 * 1000};

// Past this many messages the oldest that nobody holds are forgotten until this many less
// a fifth remain.
inline constexpr std::size_t kClaimsKept = 5000;

// The longest message id and page id the record takes (the page takes no longer message
// ids either); a longer one is refused with "The message or page id is too long".
inline constexpr std::size_t kClaimIdMaxLength = 128;
Status check_claim_ids(std::string_view message_id, std::string_view page_id);

// The panel's one record; its lease is the setting BRIDGE_CLAIM_LEASE_MS.
MessageClaims& message_claims();

// Told to every page when a holder lets a message go unanswered (a page reloaded or closed
// mid-answer), with {"messageId"}: a page that was told "held" asks for it again at once.
inline constexpr std::string_view kMessageReleasedEvent = "message-released";

}  // namespace kestrun::gateway

/*
 * Keeps a map from message id to holder, lease end and done mark, and a queue of the same ids by
 * age, both under one mutex. No timer ends a lease: each call compares the stored end with the
 * current time. Claiming and finishing may add an entry, and going past the limit drops old ones.
 * The ids are not checked here, so callers run check_claim_ids first; an empty page id would read
 * as no holder.
 */
#include "gateway/message_claims.h"

#include <algorithm>

#include "shell/settings.h"

namespace kestrun::gateway {

std::string_view claim_answer_name(ClaimAnswer answer) {
    switch (answer) {
        case ClaimAnswer::Granted: return "granted";
        case ClaimAnswer::Retaken: return "retaken";
        case ClaimAnswer::Renewed: return "renewed";
        case ClaimAnswer::Held: return "held";
        case ClaimAnswer::Done: return "done";
    }
    return "held";
}

Status check_claim_ids(std::string_view message_id, std::string_view page_id) {
    if (message_id.empty() || page_id.empty()) return fail("The message or page id is empty");
    if (message_id.size() > kClaimIdMaxLength || page_id.size() > kClaimIdMaxLength)
        return fail("The message or page id is too long");
    return {};
}

MessageClaims::MessageClaims(std::chrono::milliseconds lease, Clock now, WallClock wall)
    : lease_(std::clamp(lease, kShortestClaimLease, kLongestClaimLease)), now_(std::move(now)), wall_(std::move(wall)) {}

Claim MessageClaims::claim(std::string_view message_id, std::string_view page_id) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto [it, fresh] = entries_.try_emplace(std::string(message_id));
    Entry& entry = it->second;
    if (fresh) entry.first_granted = wall_();
    // Reads first_granted through the entry, so a fresh entry must have its time set before this
    // is called.
    const auto answer = [&](ClaimAnswer a) { return Claim{a, entry.first_granted}; };
    if (entry.done) return answer(ClaimAnswer::Done);
    // The holder's own claim renews its lease even after it lapsed, while nobody took the
    // message meanwhile: it is still that page's to answer.
    const bool renewed = !entry.holder.empty() && entry.holder == page_id;
    // With a lease of 10 s taken by page A at 0 s, page B is told Held at 4 s and gets the message
    // at 10 s, since the end itself is already outside the lease.
    if (!renewed && !entry.holder.empty() && now < entry.until) return answer(ClaimAnswer::Held);
    entry.holder = std::string(page_id);
    entry.until = now + lease_;
    if (!fresh) return answer(renewed ? ClaimAnswer::Renewed : ClaimAnswer::Retaken);
    const Claim granted = answer(ClaimAnswer::Granted);
    // Queued on the first claim alone, so an id stands in the queue once and a retake does not
    // make it younger.
    order_.push_back(it->first);
    if (entries_.size() > kClaimsKept) forget_oldest();  // never this one: it is held
    return granted;
}

bool MessageClaims::release(std::string_view message_id, std::string_view page_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(message_id));
    if (it == entries_.end() || it->second.done || it->second.holder != page_id) return false;
    // The entry stays, so the next claim answers Retaken and keeps the first grant's time.
    it->second.holder.clear();
    return true;
}

bool MessageClaims::finish(std::string_view message_id, std::string_view page_id) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto [it, fresh] = entries_.try_emplace(std::string(message_id));
    Entry& entry = it->second;
    // Once another page's lease has lapsed, its name in the entry no longer blocks the finish.
    if (!entry.done && !entry.holder.empty() && entry.holder != page_id && now < entry.until) return false;
    entry.done = true;
    entry.holder.clear();
    // A message the record does not know is entered as done, so a later claim for it answers Done.
    if (fresh) {
        entry.first_granted = wall_();
        order_.push_back(it->first);
        if (entries_.size() > kClaimsKept) forget_oldest();
    }
    return true;
}

std::size_t MessageClaims::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Oldest first, skipping messages a page holds now: a held message is never forgotten, so
// it is never granted twice.
void MessageClaims::forget_oldest() {
    // The caller already holds the mutex, which cannot be locked twice by one thread.
    const auto now = now_();
    // 5000 - 1000 = 4000: the 5001st message makes room for about a thousand more, so this sweep
    // runs seldom.
    const std::size_t keep = kClaimsKept - kClaimsKept / 5;
    std::deque<std::string> kept;
    while (!order_.empty() && entries_.size() > keep) {
        std::string id = std::move(order_.front());
        order_.pop_front();
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        if (!it->second.holder.empty() && now < it->second.until) {
            kept.push_back(std::move(id));
            continue;
        }
        entries_.erase(it);
    }
    // The skipped ids are older than the rest of the queue, so they return to its front in their
    // old order.
    order_.insert(order_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

MessageClaims& message_claims() {
    // Built on the first call, so the lease setting is read once and later changes to it have no
    // effect.
    static MessageClaims claims(settings::milliseconds("BRIDGE_CLAIM_LEASE_MS", settings::IfZero::UseDefault));
    return claims;
}

}  // namespace kestrun::gateway

/*
 * Checks the record that lets one page at a time handle a message: who gets a claim, how long it
 * lasts, and what remains after a finish. Most tests use a record whose clocks they move by hand,
 * so leases lapse without real waiting. The lease bounds and the race between threads are tested
 * on records built with a lease alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/message_claims.h"

namespace kestrun::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A record on a clock the test moves.
struct ClaimsOnAClock {
    // Both clocks are read through lambdas that hold this object's address, so it must stay where
    // it was built. They are declared before the record that reads them. Leases run on the first
    // clock, while first-grant times come from the wall clock.
    Clock::time_point now{};
    std::chrono::system_clock::time_point wall{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}};
    MessageClaims claims{30s, [this] { return now; }, [this] { return wall; }};
};

TEST(MessageClaims, OnePageHoldsAMessageUntilItsLeaseLapsesOrItLetsGoAndDoneStaysDone) {
    enum class Op { Claim, Release, Finish, Wait };
    struct Step {
        Op op;
        const char* page;
        std::chrono::seconds wait;
        const char* expected;  // a claim's answer, "true"/"false" for a finish or a release (let go)
    };
    // All steps act on one message with a 30s lease, so each depends on those before it. Page a
    // renews at 29s, which moves the end to 59s: b is held at 58s and retakes at 59s, so a lease
    // has lapsed once exactly 30s are over. Being told "held" does not extend the holder's lease.
    const Step steps[] = {
        {Op::Claim, "a", 0s, "granted"},
        {Op::Claim, "b", 0s, "held"},
        {Op::Release, "b", 0s, "false"},  // not b's to let go
        {Op::Claim, "b", 0s, "held"},
        {Op::Finish, "b", 0s, "false"},  // nor b's to finish
        {Op::Wait, "", 29s, ""},
        {Op::Claim, "a", 0s, "renewed"},  // the lease starts again
        {Op::Wait, "", 29s, ""},
        {Op::Claim, "b", 0s, "held"},
        {Op::Wait, "", 1s, ""},  // a went away: its lease lapsed
        {Op::Claim, "b", 0s, "retaken"},
        {Op::Claim, "a", 0s, "held"},
        {Op::Wait, "", 31s, ""},
        {Op::Claim, "b", 0s, "renewed"},  // lapsed, but nobody took it meanwhile: still b's
        {Op::Release, "b", 0s, "true"},  // b gives it up unanswered: free at once (the pages are told)
        {Op::Claim, "a", 0s, "retaken"},
        {Op::Finish, "a", 0s, "true"},
        {Op::Claim, "a", 0s, "done"},
        {Op::Claim, "b", 0s, "done"},
        {Op::Wait, "", 3600s, ""},
        {Op::Claim, "c", 0s, "done"},
        {Op::Release, "a", 0s, "false"},
        {Op::Claim, "c", 0s, "done"},
    };
    ClaimsOnAClock record;
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++ << " page " << step.page);
        switch (step.op) {
            case Op::Claim: EXPECT_EQ(claim_answer_name(record.claims.claim("m1", step.page).answer), step.expected); break;
            // The expected text is wrapped in std::string because two plain character pointers
            // would be compared by address.
            case Op::Release: EXPECT_EQ(record.claims.release("m1", step.page) ? "true" : "false", std::string(step.expected)); break;
            case Op::Finish: EXPECT_EQ(record.claims.finish("m1", step.page) ? "true" : "false", std::string(step.expected)); break;
            case Op::Wait: record.now += step.wait; break;
        }
    }
}

// A lease is taken within bounds: one past the clock's range must not wrap into one already
// lapsed, which would let a second page take a held message.
TEST(MessageClaims, ALeaseOutsideItsBoundsIsClampedNeverWrapped) {
    // 9'300'000'000'000 ms is 9.3e18 ns, just over the roughly 9.22e18 that a signed 64-bit
    // nanosecond count can hold. Too long a lease is cut to the longest, and a tiny or negative
    // one is raised to the shortest.
    const struct {
        std::chrono::milliseconds given;
        std::chrono::milliseconds taken;
    } cases[] = {
        {120000ms, 120000ms},
        {std::chrono::milliseconds(9'300'000'000'000), kLongestClaimLease},
        {std::chrono::milliseconds::max(), kLongestClaimLease},
        {1ms, kShortestClaimLease},
        {-5ms, kShortestClaimLease},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.count());
        MessageClaims claims(c.given);
        EXPECT_EQ(claims.lease(), c.taken);
        EXPECT_EQ(claim_answer_name(claims.claim("m", "a").answer), "granted");
        // A lease that had wrapped into the past would let b take the message here.
        EXPECT_EQ(claim_answer_name(claims.claim("m", "b").answer), "held");
    }
}

TEST(MessageClaims, APageTakingAMessageUpLearnsWhenItWasFirstGranted) {
    ClaimsOnAClock record;
    const auto first = record.wall;
    EXPECT_EQ(record.claims.claim("m1", "a").first_granted, first);
    // Both clocks move: the first takes the 30s lease past its end, and the second makes a newly
    // stamped time differ from the original one.
    record.now += 31s;
    record.wall += 31s;
    const auto retaken = record.claims.claim("m1", "b");
    EXPECT_EQ(retaken.answer, ClaimAnswer::Retaken);
    EXPECT_EQ(retaken.first_granted, first);
    EXPECT_EQ(record.claims.claim("m2", "b").first_granted, record.wall);
}

TEST(MessageClaims, AMessageNobodyClaimedCanBeFinishedAndMessagesAreClaimedApart) {
    ClaimsOnAClock record;
    // A finish is refused while another page holds the message, but accepted when there is no
    // claim at all, and it leaves the message done.
    EXPECT_TRUE(record.claims.finish("old", "a"));  // dispatched by a page before the panel started
    EXPECT_EQ(record.claims.claim("old", "b").answer, ClaimAnswer::Done);
    EXPECT_EQ(record.claims.claim("m1", "a").answer, ClaimAnswer::Granted);
    EXPECT_EQ(record.claims.claim("m2", "b").answer, ClaimAnswer::Granted);
    EXPECT_EQ(record.claims.claim("m2", "a").answer, ClaimAnswer::Held);
}

TEST(MessageClaims, ManyPagesAtTheSameMomentGetEachMessageOnce) {
    MessageClaims claims(60s);
    constexpr int kPages = 8;
    constexpr int kMessages = 500;
    // Sized once and never grown, because atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> granted(kMessages);
    std::atomic<bool> go{false};
    std::vector<std::thread> pages;
    for (int p = 0; p < kPages; ++p) {
        // The page number is captured by value, since the loop changes p while threads are
        // starting.
        pages.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            const std::string page = "page-" + std::to_string(p);
            // Every page walks the ids in the same order, so the eight threads compete for the
            // same message. Of 4000 claims, exactly 500 may be answered with Granted.
            for (int m = 0; m < kMessages; ++m) {
                if (claims.claim("msg-" + std::to_string(m), page).answer == ClaimAnswer::Granted) granted[m]++;
            }
        });
    }
    go = true;
    for (auto& page : pages) page.join();
    for (int m = 0; m < kMessages; ++m) EXPECT_EQ(granted[m].load(), 1) << "msg-" << m;
}

TEST(MessageClaims, APastOfManyMessagesIsBoundedButAHeldMessageIsNeverForgotten) {
    ClaimsOnAClock record;
    ASSERT_EQ(record.claims.claim("first", "a").answer, ClaimAnswer::Granted);
    // With "first" this makes kClaimsKept + 11 messages, so at least 11 finished ones must be
    // dropped to stay within the bound. The clock stands still, so the lease on "first", the
    // oldest entry, is still running.
    for (std::size_t i = 0; i < kClaimsKept + 10; ++i) {
        const auto id = "m" + std::to_string(i);
        record.claims.claim(id, "b");
        record.claims.finish(id, "b");
    }
    EXPECT_LE(record.claims.size(), kClaimsKept);
    EXPECT_EQ(record.claims.claim("first", "b").answer, ClaimAnswer::Held);
    // The newest finished message must survive the trimming, or a second page could be granted it
    // again.
    EXPECT_EQ(record.claims.claim("m" + std::to_string(kClaimsKept + 9), "a").answer, ClaimAnswer::Done);
}

TEST(MessageClaims, IdsAreCheckedBeforeTheyAreKept) {
    EXPECT_TRUE(check_claim_ids("msg-1", "page-1"));
    EXPECT_FALSE(check_claim_ids("", "page-1"));
    EXPECT_FALSE(check_claim_ids("msg-1", ""));
    EXPECT_EQ(check_claim_ids(std::string(kClaimIdMaxLength + 1, 'x'), "p").error(), "The message or page id is too long");
    // The limit is inclusive for both ids: exactly kClaimIdMaxLength characters pass, one more is
    // refused.
    EXPECT_TRUE(check_claim_ids(std::string(kClaimIdMaxLength, 'x'), std::string(kClaimIdMaxLength, 'p')));
}

}  // namespace
}  // namespace kestrun::gateway

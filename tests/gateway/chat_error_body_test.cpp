/*
 * Feeds error bodies piece by piece to ErrorBodyStart until take() returns false, then compares
 * text() with the start it should have kept. At most 4096 bytes stay, followed by a mark when more
 * came. The second test does the same with a registered secret in the body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/chat_exchange.h"
#include "shell/secrets.h"

namespace kestrun::gateway {
namespace {

// The start an error body keeps, piece by piece.
TEST(ErrorBodyStartTest, KeepsTheStartAndMarksTheCut) {
    // Two bytes in UTF-8: after 4095 bytes only its first would fit, so the character goes whole.
    const std::string e = "\xc3\xa9";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string text;
        size_t taken;  // pieces taken before `take` said enough (all of them when it never did)
    } cases[] = {
        {"short", {"bad ", "gateway"}, "bad gateway", 2},
        {"empty", {}, "", 0},
        {"exactly the bound", {std::string(4000, 'a'), std::string(96, 'b')}, std::string(4000, 'a') + std::string(96, 'b'), 2},
        {"one byte more", {std::string(4096, 'a'), "b", "c"}, std::string(4096, 'a') + "\xe2\x80\xa6 (cut)", 2},
        {"one piece far past it", {std::string(1 << 20, 'a'), "never"}, std::string(4096, 'a') + "\xe2\x80\xa6 (cut)", 1},
        {"a character split by the cut is dropped", {std::string(4095, 'a') + e + "z"},
         std::string(4095, 'a') + "\xe2\x80\xa6 (cut)", 1},
        {"invalid bytes are replaced", {"a\xff", "b"}, "a\xef\xbf\xbd" "b", 2},
    };
    for (const auto& c : cases) {
        ErrorBodyStart start;
        size_t taken = 0;
        for (const auto& piece : c.pieces) {
            // Counted before the call, so the piece that ends the loop is included: in "one byte
            // more", "b" makes it 2 and "c" is never offered.
            ++taken;
            if (!start.take(piece)) break;
        }
        EXPECT_EQ(start.text(), c.text) << c.name;
        EXPECT_EQ(taken, c.taken) << c.name;
    }
}

// A secret the gateway quotes in its error page is masked, also where the cut splits it.
TEST(ErrorBodyStartTest, MasksSecretsBeforeTheCut) {
    // Twenty bytes become a mask of eight before the bound applies: 4086 + 8 leaves room for two
    // more, " g".
    const std::string secret = "Gw1pBx4VmO2vKv2SxP6i";
    ASSERT_TRUE(register_secret(secret));
    struct Case {
        std::vector<std::string> pieces;
        std::string text;
    } cases[] = {
        {{"invalid token ", secret, " given"}, "invalid token ******** given"},
        {{std::string(4086, 'a') + secret + " given"}, std::string(4086, 'a') + "******** g\xe2\x80\xa6 (cut)"},
        {{std::string(4086, 'a'), secret.substr(0, 10), secret.substr(10)}, std::string(4086, 'a') + "********\xe2\x80\xa6 (cut)"},
    };
    for (const auto& c : cases) {
        ErrorBodyStart start;
        for (const auto& piece : c.pieces)
            if (!start.take(piece)) break;
        EXPECT_EQ(start.text(), c.text);
    }
    // Reached even after a mismatch, since EXPECT checks do not return.
    unregister_secret(secret);
}

}  // namespace
}  // namespace kestrun::gateway

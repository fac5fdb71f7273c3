/*
 * Checks that the maker of page keys and the predicate that recognises them agree on one form:
 * exactly 64 lower-case hexadecimal digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/page_key.h"

namespace kestrun::shell {
namespace {

TEST(PageKey, IsSixtyFourLowerCaseHexDigitsNewEachTime) {
    const auto first = new_page_key(), second = new_page_key();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_TRUE(is_page_key(first)) << first;
    EXPECT_NE(first, second);
}

TEST(PageKey, OnlyTheMakersFormIsAKey) {
    // Repeated four times this gives the required 64 characters. Three refused texts also hold 64
    // and differ only in the last one (g, blank, NUL), so length alone cannot decide.
    const std::string hex = "0123456789abcdef";
    struct Case {
        std::string text;
        bool key;
    } cases[] = {
        {hex + hex + hex + hex, true},
        {std::string(64, 'f'), true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(64, 'A'), false},  // upper case is another form
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + " ", false},
        {std::string(63, 'a') + '\0', false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_page_key(c.text), c.key) << c.text;
}

}  // namespace
}  // namespace kestrun::shell

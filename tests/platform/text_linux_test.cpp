// Letters beyond the Basic Multilingual Plane: ICU knows them; Windows' character types
// (text_windows.cpp) classify single UTF-16 units only, so the check is Linux's alone.
#include <gtest/gtest.h>

#include "platform/text.h"

namespace kestrun::platform {
namespace {

TEST(TextLinux, SupplementaryLettersAndDigitsAreLettersOrDigits) {
    EXPECT_TRUE(is_unicode_letter_or_digit(U'\U00020000'));   // CJK extension B ideograph
    EXPECT_TRUE(is_unicode_letter_or_digit(U'\U0001D7D9'));   // mathematical double-struck one (Nd)
    EXPECT_FALSE(is_unicode_letter_or_digit(U'\U0001F511'));  // key emoji
}

}  // namespace
}  // namespace kestrun::platform

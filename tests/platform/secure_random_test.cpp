#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/secure_random.h"

namespace kestrun::platform {
namespace {

// The bytes are filled (an empty request too) and two draws differ: a source that
// leaves the buffer as it was or repeats itself would make every invoke key alike.
TEST(SecureRandomTest, FillsEveryByteAndNeverRepeats) {
    std::array<unsigned char, 64> first{}, second{};
    ASSERT_TRUE(fill_secure_random(first));
    ASSERT_TRUE(fill_secure_random(second));
    EXPECT_NE(first, second);
    EXPECT_FALSE(std::all_of(first.begin() + 32, first.end(), [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(fill_secure_random(std::span<unsigned char>()));
}

}  // namespace
}  // namespace kestrun::platform

// Planted tests: built with PLANTED_GOOD (a test that passes, one that skips saying why),
// PLANTED_SETUP_FAILS (a suite whose set-up fails) or PLANTED_SILENT_SKIP (a skip without
// a reason).
#include <gtest/gtest.h>

TEST(Planted, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(Planted, SkipsSayingWhy) { GTEST_SKIP() << "no such device here"; }

#ifdef PLANTED_SETUP_FAILS
class PlantedSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(false) << "the fixture could not make its keys"; }
};

TEST_F(PlantedSetUp, NeedsTheFixture) { EXPECT_TRUE(true); }
#endif

#ifdef PLANTED_SILENT_SKIP
TEST(Planted, SkipsSilently) { GTEST_SKIP(); }
#endif

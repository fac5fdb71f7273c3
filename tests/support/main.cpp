// The plain main of a test program (the platform suite under Wine): the tests run under the
// rule of run_tests.h.
#include <gtest/gtest.h>

#include "support/run_tests.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return kestrun::testing::run_all_tests();
}

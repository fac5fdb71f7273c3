// The main of the panel's test executables (the platform suite under Wine has the plain
// one, main.cpp): the areas' seams are filled in as the panel fills them at start-up.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "support/run_tests.h"
#include "workspace/agents_list.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A run under the user's locale, taken from the environment as the window's toolkit
    // takes it (tests/locales.cmake); otherwise the C library's "C".
    if (std::getenv("KESTRUN_TEST_USER_LOCALE") != nullptr && std::setlocale(LC_ALL, "") == nullptr) {
        std::fprintf(stderr, "the locale of the environment is not installed (scripts/deps makes it)\n");
        return 1;
    }
    // As in the panel, where registering the employee commands does it.
    kestrun::workspace::provide_employee_agents();
    return kestrun::testing::run_all_tests();
}

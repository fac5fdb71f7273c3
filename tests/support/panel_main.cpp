// The main of the panel's test executables (the platform suite under Wine has the plain
// one, main.cpp): the areas' seams are filled in as the panel fills them at start-up.
#include <gtest/gtest.h>

#include "support/run_tests.h"
#include "workspace/agents_list.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // As in the panel, where registering the employee commands does it.
    kestrun::workspace::provide_employee_agents();
    return kestrun::testing::run_all_tests();
}

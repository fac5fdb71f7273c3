// The entry of a helper program on Linux: the arguments are already bytes (UTF-8).
#include "helpers/helper.h"

int main(int argc, char** argv) {
    return kestrun::testing::helper::helper_main(std::vector<std::string>(argv + 1, argv + argc));
}

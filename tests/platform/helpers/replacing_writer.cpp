// A concurrent writer in another process:
//   PATH CHAR COUNT   replaces PATH COUNT times with 4096 x CHAR, each time in one step
#include "helper.h"

namespace kestrun::testing::helper {

int helper_main(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[1].empty()) return 2;
    const int count = std::stoi(args[2]);
    for (int i = 0; i < count; ++i)
        if (!platform::write_file_atomically(path_of(args[0]), std::string(4096, args[1][0]))) return 1;
    return 0;
}

}  // namespace kestrun::testing::helper

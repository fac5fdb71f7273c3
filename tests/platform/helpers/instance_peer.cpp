// A later start of the program at a single-instance lock:
//   FOLDER LINE   exit 10 when it took the lock itself; else prints the holder's answer to
//                 LINE, or "<no answer>", on a line
#include <chrono>
#include <cstdio>

#include "helper.h"
#include "platform/single_instance.h"

namespace kestrun::testing::helper {

int helper_main(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    auto lock = platform::InstanceLock::open(path_of(args[0]));
    if (!lock) return 1;
    if ((*lock)->try_take()) return 10;
    auto answer = (*lock)->ask_holder(args[1], std::chrono::seconds(20));
    const std::string line = answer.value_or("<no answer>") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

}  // namespace kestrun::testing::helper

// The second process of the file lock's tests:
//   hold PATH READY RELEASE   takes the lock, writes "held" to READY, keeps the lock until
//                             RELEASE exists, then ends (exit 0)
//   try PATH                  exit 0 when the lock was free, 3 while another holds it
#include <chrono>
#include <thread>

#include "helper.h"
#include "platform/file_lock.h"

namespace kestrun::testing::helper {

int helper_main(const std::vector<std::string>& args) {
    using namespace std::chrono_literals;
    if (args.size() == 4 && args[0] == "hold") {
        auto lock = platform::FileLock::acquire(path_of(args[1]));
        if (!lock || !publish(args[2], "held")) return 1;
        while (!fs::exists(path_of(args[3]))) std::this_thread::sleep_for(5ms);
        return 0;
    }
    if (args.size() == 2 && args[0] == "try") {
        auto lock = platform::FileLock::try_acquire(path_of(args[1]));
        if (!lock) return 1;
        return lock->has_value() ? 0 : 3;
    }
    return 2;
}

}  // namespace kestrun::testing::helper

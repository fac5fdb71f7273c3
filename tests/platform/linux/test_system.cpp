// The system facts of the platform tests on Linux: a process's state from /proc.
#include "test_system.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

namespace kestrun::testing {

// Gone, or a zombie nobody has reaped yet (its parent may be an init that reaps nothing).
bool running(platform::ProcessId pid) {
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

bool running_under_wine() { return false; }

size_t current_thread_stack_size() {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

std::string full_host_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
}

platform::ExitStatus killed_status() { return platform::ExitStatus{.code = std::nullopt, .signal = 9}; }

SystemLibrary system_library() { return {"libc.so.6", "getpid"}; }

bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

std::string program_file_name(const std::string& name) { return name; }

}  // namespace kestrun::testing

#pragma once
// The most memory a test's process held at once while a call ran, above what it held
// when the measure started.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace kestrun::testing {

// The most memory the panel held at once while a call ran. Under AddressSanitizer the
// heap's live bytes (its quarantine and red zones are the sanitizer's, not the panel's),
// else the resident set's high-water mark.
class PeakMemory {
public:
    PeakMemory() {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
        EXPECT_TRUE(installed);
        peak_ = live_.load();
        start_ = peak_.load();
#else
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
        start_ = high_water_mark();
#endif
    }
    // Bytes above what was held when this started.
    int64_t grown() const {
#if defined(__SANITIZE_ADDRESS__)
        return peak_.load() - start_;
#else
        return high_water_mark() - start_;
#endif
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    static void on_malloc(const volatile void*, size_t size) {
        const int64_t now = live_.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
        for (int64_t seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
        }
    }
    static void on_free(const volatile void* p) {
        if (p != nullptr) live_.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
    }
    static inline std::atomic<int64_t> live_{0};
    static inline std::atomic<int64_t> peak_{0};
#else
    static int64_t high_water_mark() {
        std::istringstream status(slurp("/proc/self/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
        }
        return 0;
    }
#endif
    int64_t start_ = 0;
};

}  // namespace kestrun::testing

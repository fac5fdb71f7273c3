// What masking a text costs: wall time of one mask_secrets call, the process's peak RSS,
// and how long other calls on the registry wait while the scan runs.
//
//   masker_costs near-copies BYTES   one line of a registered token without its first
//                                    character, repeated (words apart) to BYTES
//   masker_costs log BYTES           ordinary log lines of 70 to 370 bytes to BYTES, a
//                                    registered token on one line in a thousand
//
// While the scan runs, a second thread registers a new secret once and remembers an
// already known one over and over; it prints the longest of those waits. One line:
// what, bytes, milliseconds, peak RSS MiB, the peak's growth from before the text was made
// over the text's size (the text itself counts 1), longest remember wait (ms),
// register wait (ms), masked runs ("********") in the answer.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/secrets.h"

using namespace kestrun;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "gw7Kq2Zp9XvR4tLw8HnB6yJc3FdS5gMa1EuYbNoQ";

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string near_copies(size_t bytes) {
    const std::string copy = std::string(kToken).substr(1) + " ";
    std::string text = "[gateway] ";
    text.reserve(bytes + copy.size());
    while (text.size() < bytes) text += copy;
    return text;
}

std::string ordinary_log(size_t bytes) {
    std::string text;
    text.reserve(bytes + 512);
    for (uint64_t i = 0; text.size() < bytes; ++i) {
        text += "2024-05-01T10:00:00 [gateway] line " + std::to_string(i) + " ";
        if (i % 1000 == 7) text += std::string("auth token ") + kToken + " ";
        text.append(60 + i * 7919 % 300, "xyzab"[i % 5]);
        text += '\n';
    }
    return text;
}

size_t count_masks(const std::string& text) {
    size_t count = 0;
    for (auto at = text.find(kSecretMask); at != std::string::npos; at = text.find(kSecretMask, at + 1)) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: masker_costs near-copies|log BYTES\n");
        return 2;
    }
    const std::string what = argv[1];
    const size_t bytes = std::strtoull(argv[2], nullptr, 10);
    (void)register_secret(kToken);
    (void)register_secret("xoxb-1122334455-aAbBcCdDeEfFgGhH");
    (void)remember_secret("sk-proj-Tq8vW2nLz5xY7cR1mK4pH9jD");
    (void)mask_secrets("warm the index");
    const double before_text = peak_rss_mib();
    const std::string text = what == "log" ? ordinary_log(bytes) : near_copies(bytes);

    std::atomic<bool> scanning{true};
    double longest_remember = 0, register_wait = -1;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto start = Clock::now();
        (void)register_secret("late-secret-7f3a9c1d2e");
        register_wait = ms_since(start);
        while (scanning) {
            start = Clock::now();
            (void)remember_secret("sk-proj-Tq8vW2nLz5xY7cR1mK4pH9jD");
            longest_remember = std::max(longest_remember, ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = Clock::now();
    const auto masked = mask_secrets(text);
    const double ms = ms_since(start);
    scanning = false;
    other.join();
    const double peak = peak_rss_mib();
    std::printf("%s %zu %.1f %.1f %.2f %.3f %.3f %zu\n", what.c_str(), text.size(), ms, peak,
                (peak - before_text) / (static_cast<double>(text.size()) / (1024.0 * 1024.0)), longest_remember, register_wait,
                count_masks(masked));
    return 0;
}

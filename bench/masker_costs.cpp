// What masking a text costs: wall time of one mask_secrets call, the process's peak RSS,
// and how long other calls on the registry wait while the scan runs.
//
//   masker_costs near-copies BYTES   one line of a registered token without its first
//                                    character, repeated (words apart) to BYTES
//   masker_costs log BYTES           ordinary log lines of 70 to 370 bytes to BYTES, a
//                                    registered token on one line in a thousand
//   masker_costs shared-N BYTES      the log, N secrets registered that share their last 24
//                                    bytes, and one line in ten ending with a piece of that
//                                    end (the start of a secret split over lines)
//   masker_costs switches COUNT [TOKEN_BYTES]
//                                    COUNT service tokens of TOKEN_BYTES (default 16 KiB) put
//                                    in a row, as account switches and token pushes put them,
//                                    while another thread remembers the gateway token and
//                                    masks a line every 100 ms (what get_gateway_token and a
//                                    log line do)
//
// While the scan runs, a second thread registers a new secret once and remembers an
// already known one over and over; it prints the longest of those waits. One line:
// what, bytes, milliseconds, peak RSS MiB, the peak's growth from before the text was made
// over the text's size (the text itself counts 1), longest remember wait (ms),
// register wait (ms), masked runs ("********") in the answer. For switches: count, all the
// switches' milliseconds, the longest switch, the longest remember and mask waits (ms),
// peak RSS and RSS at the end (MiB).
// Built with MASKER_REPLACED (bench/masker-costs sets it when the masker has
// ReplacedSecret, which let a token go two switches after it was replaced) a switch puts the
// token into one; without, it registers the token for the process's life, as the panel does.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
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

constexpr const char* kSharedEnd = "-svc.shared.end-Zq81Xw4T";  // 24 bytes

std::string shared_secret(int n) { return "s" + std::to_string(1000 + n) + "-a7Hq" + std::to_string(n * 7919) + kSharedEnd; }

// The ordinary log, one line in ten ending with the shared end but its last 3 bytes.
std::string shared_log(size_t bytes) {
    std::string text;
    text.reserve(bytes + 512);
    const std::string piece = std::string(kSharedEnd).substr(0, 21);
    for (uint64_t i = 0; text.size() < bytes; ++i) {
        text += "2024-05-01T10:00:00 [gateway] line " + std::to_string(i) + " ";
        text.append(60 + i * 7919 % 300, "xyzab"[i % 5]);
        if (i % 10 == 3) text += " value=" + shared_secret(static_cast<int>(i % 7)).substr(0, 11) + piece;
        text += '\n';
    }
    return text;
}

double rss_mib() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (statm) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

int switches(int count, size_t token_bytes) {
    (void)remember_secret("gw-token-5c1d9e7a3b2f4a6c");
#ifdef MASKER_REPLACED
    ReplacedSecret service_tokens(2);
    const auto put = [&](const std::string& token) { return service_tokens.put(token); };
#else
    const auto put = [](const std::string& token) { return register_secret(token); };
#endif
    std::atomic<bool> switching{true};
    double longest_remember = 0, longest_mask = 0;
    std::thread other([&] {
        while (switching) {
            auto start = Clock::now();
            remember_secret("gw-token-5c1d9e7a3b2f4a6c");
            longest_remember = std::max(longest_remember, ms_since(start));
            start = Clock::now();
            (void)mask_secrets("2024-05-01T10:00:00 [gateway] listening with gw-token-5c1d9e7a3b2f4a6c");
            longest_mask = std::max(longest_mask, ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    double longest_switch = 0;
    const auto all = Clock::now();
    for (int n = 0; n < count; ++n) {
        std::mt19937_64 random(static_cast<uint64_t>(n) + 1);
        std::string token = "eyJ" + std::to_string(n) + ".";
        while (token.size() < token_bytes)
            token += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[random() % 64];
        const auto start = Clock::now();
        (void)put(token);
        longest_switch = std::max(longest_switch, ms_since(start));
    }
    const double total = ms_since(all);
    switching = false;
    other.join();
    std::printf("switches %d %.1f %.1f %.3f %.3f %.1f %.1f\n", count, total, longest_switch, longest_remember, longest_mask,
                peak_rss_mib(), rss_mib());
    return 0;
}

size_t count_masks(const std::string& text) {
    size_t count = 0;
    for (auto at = text.find(kSecretMask); at != std::string::npos; at = text.find(kSecretMask, at + 1)) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[1]) == "switches")) {
        std::fprintf(stderr, "usage: masker_costs near-copies|log|shared-N BYTES | switches COUNT [TOKEN_BYTES]\n");
        return 2;
    }
    const std::string what = argv[1];
    const size_t bytes = std::strtoull(argv[2], nullptr, 10);
    if (what == "switches")
        return switches(static_cast<int>(bytes), argc == 4 ? std::strtoull(argv[3], nullptr, 10) : kLongestSecretBytes);
    (void)register_secret(kToken);
    (void)register_secret("xoxb-1122334455-aAbBcCdDeEfFgGhH");
    (void)remember_secret("sk-proj-Tq8vW2nLz5xY7cR1mK4pH9jD");
    const bool shared = what.starts_with("shared-");
    if (shared)
        for (int n = 0, count = std::atoi(what.c_str() + 7); n < count; ++n) (void)register_secret(shared_secret(n));
    (void)mask_secrets("warm the index");
    const double before_text = peak_rss_mib();
    const std::string text = what == "log" ? ordinary_log(bytes) : shared ? shared_log(bytes) : near_copies(bytes);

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

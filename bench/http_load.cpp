// Invoke round trips over HTTP: CLIENTS connections (keep-alive), each making CALLS calls of
// test_invoke one after the other. Prints {"median_ms", "p90_ms", "max_ms", "per_second",
// "over_500ms" (calls that took longer than 500 ms), "failures"}.
//   http_load PORT KEY CLIENTS CALLS
#include <httplib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int port = std::stoi(argv[1]), clients = std::stoi(argv[3]), calls = std::stoi(argv[4]);
    const std::string key = argv[2];
    std::vector<double> times;
    std::mutex mutex;
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            std::vector<double> mine;
            int failed = 0;
            for (int i = 0; i < calls; ++i) {
                const auto t = std::chrono::steady_clock::now();
                auto reply = client.Post("/__bridge/invoke", {{"X-Kestrun-Key", key}},
                                         R"({"cmd":"test_invoke","args":{}})", "application/json");
                if (!reply || reply->status != 200) ++failed;
                mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
            }
            std::lock_guard lock(mutex);
            times.insert(times.end(), mine.begin(), mine.end());
            failures += failed;
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(times.begin(), times.end());
    const auto slow = std::count_if(times.begin(), times.end(), [](double ms) { return ms > 500; });
    std::printf("{\"median_ms\": %.4f, \"p90_ms\": %.4f, \"max_ms\": %.4f, \"per_second\": %.0f, "
                "\"over_500ms\": %ld, \"failures\": %d}\n",
                times[times.size() / 2], times[times.size() * 9 / 10], times.back(), times.size() / seconds,
                static_cast<long>(slow), failures);
}

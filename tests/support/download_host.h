#pragma once
// The fake download host (tests/fakes/download_host.cpp) serving a folder, as a test
// object: started when made, killed with its group when destroyed.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/test_env.h"

namespace kestrun::testing {

class DownloadHost {
public:
    // Serves `folder`; its port file and request log go into `work`.
    DownloadHost(const fs::path& folder, const fs::path& work) : requests_(work / "requests.log") {
        const auto ready = work / "port";
        fs::remove(ready);
        fs::remove(requests_);
        platform::Command command;
        command.program = fake_program("download_host").string();
        command.arg(folder.string()).arg(ready.string()).arg(requests_.string());
        auto child = platform::spawn(command);
        EXPECT_TRUE(child) << child.error();
        if (!child) return;
        child_ = std::move(*child);
        for (int i = 0; i < 500 && slurp(ready).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::istringstream(slurp(ready)) >> port_;
        EXPECT_GT(port_, 0) << "the download host did not start";
    }
    ~DownloadHost() {
        if (child_.pid() > 0) child_.kill_tree();
    }
    DownloadHost(const DownloadHost&) = delete;
    DownloadHost& operator=(const DownloadHost&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The paths asked so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream lines(slurp(requests_));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    // Waits until `path` has been asked for; false when it was not within `bound` (a
    // fault: the bound is never the expected way out).
    bool wait_for_request(const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& asked : requests()) {
                if (asked == path) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    fs::path requests_;
    platform::Child child_;
    int port_ = 0;
};

}  // namespace kestrun::testing

// Stands in for the panel under the watchdog.
//
//   fake_panel --sleep         waits until killed (a residual process)
//   fake_panel [args...]       appends its arguments as one JSON array line to
//                              $FAKE_PANEL_RECORD, then ends as line n of $FAKE_PANEL_PLAN
//                              says, n being its run number (the record's line count);
//                              past the plan's end the last line holds. Lines:
//                              "exit N" or "signal N", optionally followed by "leave":
//                              before it ends, the run leaves behind a process in its
//                              own process group (a copy of itself with --sleep) and a
//                              gateway ($FAKE_PANEL_GATEWAY --sleep, in a session of its
//                              own, recorded as the panel records its gateway), and
//                              appends {"member": id, "gateway": id} to $FAKE_PANEL_LEFT.
//                              With "leave-started" instead it starts, as the panel starts
//                              a Docker call, a shell that ends with the panel and leaves a
//                              child of its own (a copy of itself with --sleep) in its
//                              group, kept in the watchdog's started-children file, and
//                              appends {"started": shell id, "grandchild": id}.
//                              No plan: exit 0.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/tracked_gateway.h"
#include "platform/process.h"

extern char** environ;

namespace {

std::vector<std::string> read_lines(const char* path) {
    std::vector<std::string> lines;
    if (path == nullptr) return lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// A copy of ourselves that sleeps in our process group (posix_spawn keeps the group).
pid_t start_group_member() {
    std::string self = "/proc/self/exe", sleep = "--sleep";
    char* argv[] = {self.data(), sleep.data(), nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

void leave_behind() {
    const pid_t member = start_group_member();
    long long gateway = -1;
    if (const char* program = std::getenv("FAKE_PANEL_GATEWAY")) {
        kestrun::platform::Command command;
        command.program = program;
        command.args = {"--sleep"};
        command.detached = true;
        command.out = kestrun::platform::Stream::Null;
        command.err = kestrun::platform::Stream::Null;
        if (auto child = kestrun::platform::spawn(command)) {
            gateway = child->pid();
            kestrun::gateway::track_gateway(gateway);
        }
    }
    if (const char* left = std::getenv("FAKE_PANEL_LEFT")) {
        std::ofstream(left, std::ios::app) << nlohmann::json({{"member", member}, {"gateway", gateway}}).dump() << "\n";
    }
}

// A program started as the panel starts its Docker calls (its own group, ended with the
// panel however it ends), which has a child of its own in that group.
void leave_started_program() {
    const char* left = std::getenv("FAKE_PANEL_LEFT");
    const std::string pid_file = std::string(left ? left : "/dev/null") + ".grandchild";
    char self[4096] = {};
    const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    kestrun::platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "\"$0\" --sleep & echo $! >\"$1\"; wait",
                    length > 0 ? std::string(self, length) : std::string("/proc/self/exe"), pid_file};
    command.out = kestrun::platform::Stream::Null;
    command.err = kestrun::platform::Stream::Null;
    command.ends_with_panel = true;
    auto child = kestrun::platform::spawn(command);
    if (!child) return;
    const long long shell = child->pid();
    std::string grandchild;
    for (int i = 0; i < 500 && grandchild.empty(); ++i) {
        std::ifstream(pid_file) >> grandchild;
        if (grandchild.empty()) ::usleep(10000);
    }
    if (left != nullptr) {
        std::ofstream(left, std::ios::app)
            << nlohmann::json({{"started", shell}, {"grandchild", std::atoll(grandchild.c_str())}}).dump() << "\n";
    }
    *child = kestrun::platform::Child();  // still running, never waited for
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--sleep") {
        for (;;) ::pause();
    }
    // As the panel takes it (host/run_panel.cpp).
    if (const char* started = std::getenv("KESTRUN_STARTED_CHILDREN_FILE"); started && *started)
        kestrun::platform::keep_started_children_in(started);
    const char* record = std::getenv("FAKE_PANEL_RECORD");
    if (record != nullptr) {
        std::ofstream(record, std::ios::app) << nlohmann::json(args).dump() << "\n";
    }
    const auto runs = read_lines(record).size();
    const auto plan = read_lines(std::getenv("FAKE_PANEL_PLAN"));
    if (plan.empty()) return 0;
    std::istringstream step(plan[std::min(runs == 0 ? 0 : runs - 1, plan.size() - 1)]);
    std::string how, then;
    int value = 0;
    step >> how >> value >> then;
    if (then == "leave") leave_behind();
    if (then == "leave-started") leave_started_program();
    if (how == "signal") {
        ::signal(value, SIG_DFL);
        ::raise(value);
        ::pause();
    }
    return value;
}

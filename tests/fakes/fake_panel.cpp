// Stands in for the panel under the watchdog.
//
//   fake_panel --sleep         waits until killed (a residual process)
//   fake_panel [args...]       appends its arguments as one JSON array line to
//                              $FAKE_PANEL_RECORD, then ends as line n of $FAKE_PANEL_PLAN
//                              says, n being its run number (the record's line count);
//                              past the plan's end the last line holds. Lines:
//                              "exit N" or "signal N". No plan: exit 0.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--sleep") {
        for (;;) ::pause();
    }
    const char* record = std::getenv("FAKE_PANEL_RECORD");
    if (record != nullptr) {
        std::ofstream(record, std::ios::app) << nlohmann::json(args).dump() << "\n";
    }
    const auto runs = read_lines(record).size();
    const auto plan = read_lines(std::getenv("FAKE_PANEL_PLAN"));
    if (plan.empty()) return 0;
    std::istringstream step(plan[std::min(runs == 0 ? 0 : runs - 1, plan.size() - 1)]);
    std::string how;
    int value = 0;
    step >> how >> value;
    if (how == "signal") {
        ::signal(value, SIG_DFL);
        ::raise(value);
        ::pause();
    }
    return value;
}

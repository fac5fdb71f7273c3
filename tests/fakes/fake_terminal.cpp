// Stands in for x-terminal-emulator (link it under that name into a folder on PATH).
//
//   fake_terminal [ARGS…]   appends {"argv": [ARGS…], "pid": N, "lc_all": $LC_ALL or null,
//                           "language": $LANGUAGE or null} as one JSON line to
//                           $FAKE_TERMINAL_RECORD; then, with FAKE_TERMINAL_RUN=1 and ARGS
//                           starting with -e, runs the rest in its place (as a terminal
//                           runs its program), else exits 0 at once.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* record = std::getenv("FAKE_TERMINAL_RECORD")) {
        std::ofstream out(record, std::ios::app);
        const auto variable = [](const char* name) -> nlohmann::json {
            const char* value = std::getenv(name);
            return value == nullptr ? nlohmann::json(nullptr) : nlohmann::json(value);
        };
        out << nlohmann::json{{"argv", args}, {"pid", ::getpid()}, {"lc_all", variable("LC_ALL")},
                              {"language", variable("LANGUAGE")}}.dump()
            << "\n";
    }
    const char* run = std::getenv("FAKE_TERMINAL_RUN");
    if (run != nullptr && std::string(run) == "1" && argc > 2 && std::string(argv[1]) == "-e") {
        ::execvp(argv[2], argv + 2);
        return 127;
    }
    return 0;
}

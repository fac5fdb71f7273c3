// A stand-in for `docker`, `systemctl`, `service`, `curl` and `install`, and for `sudo` and
// `pkexec` in front of one of them, chosen by the name it is started under (tests link those names to this program in a folder put first on PATH). Each
// call is answered from the scenario folder named by FAKE_DOCKER_SCENARIO and recorded
// there; see README.md.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The name of a call's answer folder: "version", "compose-version", "compose-up", "info",
// "ps", "images", "build", "load", "start"...; "systemctl-user-start",
// "systemctl-start"; "service-start"; "curl"; "install"; through sudo or pkexec the verb
// of the command they run, after their name: "pkexec-systemctl-start", "sudo-install".
std::string verb_of(const std::string& program, const std::vector<std::string>& args) {
    auto at = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (program == "sudo" || program == "pkexec") {
        size_t first = 0;
        while (first < args.size() && args[first].starts_with('-')) ++first;  // sudo -n
        if (first == args.size()) return program;
        const std::vector<std::string> rest(args.begin() + static_cast<long>(first) + 1, args.end());
        return program + "-" + verb_of(fs::path(args[first]).filename().string(), rest);
    }
    if (program == "docker") {
        if (at(0) == "--version") return "version";
        if (at(0) == "compose") return "compose-" + at(1);
        return at(0).empty() ? "docker" : at(0);
    }
    if (program == "systemctl") {
        if (at(0) == "--user") return "systemctl-user-" + at(1);
        return "systemctl-" + at(0);
    }
    if (program == "service") return "service-" + at(1);  // service docker start
    return program;
}

// Answers of a healthy Docker when the scenario says nothing about a call.
std::string default_stdout(const std::string& verb) {
    if (verb == "version") return "Docker version 28.2.2, build e6534b4\n";
    if (verb == "compose-version") return "Docker Compose version v2.37.1\n";
    if (verb == "info") return "Server Version: 28.2.2\n";
    return "";
}

size_t earlier_calls(const fs::path& log, const std::string& verb) {
    std::ifstream in(log);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.value("verb", "") == verb) ++count;
    }
    return count;
}

void record(const fs::path& log, const std::string& program, const std::string& verb,
            const std::vector<std::string>& args) {
    nlohmann::json env = nlohmann::json::object();
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.rfind("DRUMVALE_", 0) != 0) continue;
        auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    std::error_code ec;
    nlohmann::json line = {{"program", program},
                           {"pid", static_cast<long>(getpid())},
                           {"pgid", static_cast<long>(getpgid(0))},
                           {"verb", verb},
                           {"args", args},
                           {"cwd", fs::current_path(ec).string()},
                           {"env", env}};
    std::ofstream(log, std::ios::app) << line.dump() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = fs::path(argv[0]).filename().string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const char* scenario_env = std::getenv("FAKE_DOCKER_SCENARIO");
    if (!scenario_env || !*scenario_env) {
        std::cerr << "fake-docker: FAKE_DOCKER_SCENARIO is not set\n";
        return 125;
    }
    const fs::path scenario(scenario_env);
    const auto verb = verb_of(program, args);
    const auto log = scenario / "calls.jsonl";
    const auto nth = earlier_calls(log, verb) + 1;
    record(log, program, verb, args);

    // The answer for the n-th call of a verb, else for a call naming a given argument (a
    // container id: "stats@ab12"), else the verb's answer for every call.
    fs::path answer = scenario / (verb + "." + std::to_string(nth));
    for (size_t i = 1; i < args.size() && !fs::is_directory(answer); ++i) {
        if (args[i].find('/') == std::string::npos && args[i] != "." && args[i] != "..") {
            answer = scenario / (verb + "@" + args[i]);
        }
    }
    if (!fs::is_directory(answer)) answer = scenario / verb;
    const bool given = fs::is_directory(answer);

    // A Docker that never answers, with a child of its own as a CLI plugin would have: both
    // stay until someone ends their process group.
    if (given && fs::exists(answer / "hang")) {
        if (fork() == 0) {
            while (true) pause();
        }
        while (true) pause();
    }
    if (given && fs::exists(answer / "delay_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(read_file(answer / "delay_ms"))));
    }
    const std::string out = given && fs::exists(answer / "stdout") ? read_file(answer / "stdout") : default_stdout(verb);
    const std::string err = given ? read_file(answer / "stderr") : "";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return given && fs::exists(answer / "exit") ? std::stoi(read_file(answer / "exit")) : 0;
}

// What reading the gateway's log and a session transcript costs on a file of a given size:
// wall time and the process's peak RSS, one reading per process so each peak is its own.
//
//   log_reads generate DIR MB    writes DIR/home/.drumvale/logs/drumvale.log and
//                                DIR/home/.drumvale/agents/main/sessions/t.jsonl, MB each
//   log_reads generate-line DIR MB lf|nolf
//                                writes DIR/home/.drumvale/logs/drumvale.log as a gateway's log
//                                whose last line is a progress display of MB (lf: 100 ordinary
//                                lines, then that line and its line feed; nolf: that line alone,
//                                without a line feed)
//   log_reads logs DIR           read_drumvale_logs (500 lines)
//   log_reads end DIR            read_drumvale_logs (20 lines: the read of a gateway's end)
// With LOG_READS_SECRET set, "logs" and "end" register it with the masker first, as the
// panel has the gateway's token registered.
//   log_reads page DIR           read_session_lines from offset 0 (one call)
//   log_reads transcript DIR     read_session_lines from 0, reading on until the offset stays
//   log_reads tail DIR           the baseline of "logs": `tail -n 500` of the log, as a child
//   log_reads wc DIR             the baseline of "transcript": `wc -l` of the transcript, as a child
//
// Each answer is also put into its JSON text, as the dispatcher does. Prints one line: what,
// milliseconds, peak RSS in MiB, lines answered.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gateway/cli_logs.h"
#include "gateway/sessions.h"
#include "shell/secrets.h"

namespace fs = std::filesystem;
using namespace kestrun;

namespace {

void write_generated(const fs::path& path, uint64_t bytes, bool records) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line;
    for (uint64_t written = 0, i = 0; written < bytes; ++i) {
        const std::string filler(60 + i * 7919 % 300, 'x');
        line = records ? "{\"id\":" + std::to_string(i) + ",\"text\":\"" + filler + "\"}\n"
                       : "2024-05-01T10:00:00 [gateway] line " + std::to_string(i) + " " + filler + "\n";
        out << line;
        written += line.size();
    }
}

// A progress display's output: updates after carriage returns, never a line feed.
void write_progress_log(const fs::path& path, uint64_t bytes, bool line_feed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (line_feed) {
        for (int i = 0; i < 100; ++i) out << "2024-05-01T10:00:00 [gateway] line " << i << " starting\n";
    }
    std::string chunk;
    for (uint64_t written = 0, i = 0; written < bytes; written += chunk.size(), ++i) {
        chunk = "\r[gateway] downloading model " + std::to_string(i % 100) + "% (" + std::to_string(i) + " of many)";
        out << chunk;
    }
    if (line_feed) out << "\n";
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs a system tool on a file, its output thrown away; its own peak RSS in MiB, or -1.
double run_tool(const char* tool, const char* option, const fs::path& file) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (FILE* null = std::freopen("/dev/null", "w", stdout); !null) _exit(127);
        if (option) execlp(tool, tool, option, file.c_str(), static_cast<char*>(nullptr));
        else execlp(tool, tool, file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: log_reads generate DIR MB | generate-line DIR MB lf|nolf | logs DIR | end DIR | page DIR | transcript DIR | tail DIR | wc DIR\n");
        return 2;
    }
    const std::string what = argv[1];
    const fs::path dir = fs::absolute(argv[2]);
    const auto home = dir / "home";
    const auto transcript = home / ".drumvale/agents/main/sessions/t.jsonl";
    if (what == "generate-line" && argc == 5) {
        const uint64_t bytes = std::strtoull(argv[3], nullptr, 10) * 1000 * 1000;
        write_progress_log(home / ".drumvale/logs/drumvale.log", bytes, std::string(argv[4]) == "lf");
        return 0;
    }
    if (what == "generate" && argc == 4) {
        const uint64_t bytes = std::strtoull(argv[3], nullptr, 10) * 1000 * 1000;
        write_generated(home / ".drumvale/logs/drumvale.log", bytes, false);
        write_generated(transcript, bytes, true);
        return 0;
    }
    setenv("HOME", home.c_str(), 1);
    fs::create_directories(dir / "tmp");
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);

    const auto start = std::chrono::steady_clock::now();
    size_t lines = 0;
    if (what == "tail" || what == "wc") {
        const bool tail = what == "tail";
        const double peak = tail ? run_tool("tail", "-n500", home / ".drumvale/logs/drumvale.log")
                                 : run_tool("wc", "-l", transcript);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (peak < 0) return std::fprintf(stderr, "%s failed\n", what.c_str()), 1;
        std::printf("%s %.1f ms %.1f MiB %d lines\n", what.c_str(), ms, peak, tail ? 500 : 0);
        return 0;
    }
    if (what == "logs" || what == "end") {
        // The panel masks the log with the secrets it knows (the gateway's token at least).
        if (const char* secret = std::getenv("LOG_READS_SECRET"); secret && *secret) (void)register_secret(secret);
        auto text = gateway::read_drumvale_logs(what == "end" ? std::optional<uint32_t>(20) : std::nullopt);
        if (!text) return std::fprintf(stderr, "%s\n", text.error().c_str()), 1;
        lines = static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) + 1;
        (void)json(*text).dump();
    } else if (what == "page" || what == "transcript") {
        uint64_t offset = 0;
        for (;;) {
            auto page = gateway::read_session_lines(transcript.string(), offset);
            if (!page) return std::fprintf(stderr, "%s\n", page.error().c_str()), 1;
            lines += (*page)[0].size();
            (void)page->dump();
            const uint64_t next = (*page)[1];
            if (what == "page" || next == offset) break;
            offset = next;
        }
    } else {
        std::fprintf(stderr, "unknown reading: %s\n", what.c_str());
        return 2;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %.1f ms %.1f MiB %zu lines\n", what.c_str(), ms, peak_rss_mib(), lines);
    return 0;
}

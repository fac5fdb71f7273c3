// The floor the benchmark holds the watchdog's first log line against: a C++ program that
// appends one line to the same log file ($TMPDIR/kestrun-<uid>/kestrun-watchdog.log) and ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp ? tmp : "/tmp") + "/kestrun-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    std::FILE* log = std::fopen((folder + "/kestrun-watchdog.log").c_str(), "a");
    if (!log) return 1;
    std::fputs("[0] main() started\n", log);
    return std::fclose(log) == 0 ? 0 : 1;
}

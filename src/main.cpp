// Entry point: the process roles.
#include <string>
#include <vector>

#include "host/run_panel.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kestrun::run_panel(args);
}

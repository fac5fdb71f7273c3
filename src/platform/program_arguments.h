#pragma once
// The process's own arguments, the program path first, in UTF-8 as every other text.
#include <string>
#include <vector>

namespace kestrun::platform {

// `argc` and `argv` are main's. Linux: argv as given. Windows: the command line the system
// keeps in UTF-16, split by CommandLineToArgvW (main's argv there is in the ANSI code
// page, which loses every character outside it); argv only when the system gives none.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kestrun::platform

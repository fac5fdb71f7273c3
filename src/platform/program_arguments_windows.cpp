/*
 * Splits the system's UTF-16 command line and converts each argument to UTF-8.
 */
#include "platform/program_arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/system.h"

namespace kestrun::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    // The strings share one allocation with the pointer array, so they are copied before the
    // single LocalFree.
    for (int i = 0; i < count; ++i) arguments.push_back(windows::to_utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

}  // namespace kestrun::platform

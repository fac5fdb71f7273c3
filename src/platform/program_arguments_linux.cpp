/*
 * Copies main's arguments byte for byte; argc bounds the copy.
 */
#include "platform/program_arguments.h"

namespace kestrun::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kestrun::platform

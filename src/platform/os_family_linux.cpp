/*
 * Answers Linux as a constant, fixed when the program is built.
 */
#include "platform/os_family.h"

namespace kestrun::platform {

OsFamily os_family() { return OsFamily::Linux; }

}  // namespace kestrun::platform

/*
 * Answers Windows as a constant, fixed when the program is built.
 */
#include "platform/os_family.h"

namespace kestrun::platform {

OsFamily os_family() { return OsFamily::Windows; }

}  // namespace kestrun::platform

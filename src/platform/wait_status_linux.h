#pragma once
// Shared by the Linux process files: the status word waitpid() gives, decoded.
#include "platform/process.h"

namespace kestrun::platform {

ExitStatus exit_status_from_wait(int status);

}  // namespace kestrun::platform

#include "platform/memory.h"

#include <windows.h>

namespace kestrun::platform {

// The C runtime allocates from the process heap; compacting it decommits large free blocks.
void release_free_memory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace kestrun::platform

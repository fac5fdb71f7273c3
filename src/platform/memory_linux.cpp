#include "platform/memory.h"

#include <malloc.h>

namespace kestrun::platform {

// Every arena, the free pages inside it included.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace kestrun::platform

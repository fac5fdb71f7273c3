#include "platform/memory.h"

#include <malloc.h>

#include <mutex>

namespace kestrun::platform {

// Every arena, the free pages inside it included. One call at a time: glibc sets its heap
// up in the first call that needs it and marks it ready before it is, so a second call at
// that moment walks bins not made yet. Only a process that never used glibc's heap before
// meets that (one under AddressSanitizer, whose allocator replaces it); the lock costs
// nothing beside a trim.
void release_free_memory() {
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    ::malloc_trim(0);
}

}  // namespace kestrun::platform

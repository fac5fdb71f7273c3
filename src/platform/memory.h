#pragma once
// The panel's own memory.

namespace kestrun::platform {

// Hands the heap's free memory back to the system. The allocator keeps what a large
// call freed for later use (glibc keeps it in each thread's arena); after a call of
// megabytes that is memory the panel holds for nothing.
void release_free_memory();

}  // namespace kestrun::platform

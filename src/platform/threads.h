#pragma once
// Threads whose stack size matters (deep recursion in a library, say).
#include <cstddef>
#include <functional>

namespace kestrun::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end.
// False when no such thread could be created; `work` has then not run.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace kestrun::platform

#include "platform/threads.h"

#include "platform/windows/system.h"

namespace kestrun::platform {

namespace {

DWORD WINAPI run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    // The size is the stack's reservation; the system rounds it up to its granularity.
    windows::UniqueHandle thread(::CreateThread(nullptr, stack_bytes, run_work,
                                                const_cast<std::function<void()>*>(&work),
                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) return false;
    ::WaitForSingleObject(thread.get(), INFINITE);
    return true;
}

}  // namespace kestrun::platform

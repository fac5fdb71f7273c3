/*
 * Runs a callable on a new pthread with the stack size asked for and joins it before returning, so
 * `work` can be passed by address instead of copied.
 */
#include "platform/threads.h"

#include <pthread.h>

namespace kestrun::platform {

namespace {

void* run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    // A size that pthread_attr_setstacksize refuses, such as one below PTHREAD_STACK_MIN, ends the
    // chain before a thread is created.
    const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace kestrun::platform

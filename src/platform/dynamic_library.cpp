/*
 * Looks up functions in libraries that are opened on first use and then shared by all threads.
 */
#include "platform/dynamic_library.h"

#include <map>
#include <mutex>

namespace kestrun::platform {

Result<void*> lazy_library_function(const char* library, const char* name) {
    static std::mutex mutex;
    static std::map<std::string, Result<DynamicLibrary>, std::less<>> opened;
    std::unique_lock lock(mutex);
    auto it = opened.find(library);
    // Opened under the mutex, so two threads can't both open it; a failure is stored too and isn't
    // tried again.
    if (it == opened.end()) it = opened.emplace(library, DynamicLibrary::open(library)).first;
    // Map entries stay in place when others are added, so `it` remains valid without the lock.
    lock.unlock();
    if (!it->second) return fail(it->second.error());
    return it->second->symbol(name);
}

}  // namespace kestrun::platform

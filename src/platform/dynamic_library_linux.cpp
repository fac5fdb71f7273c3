#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kestrun::platform {

namespace {

std::string loader_error(const std::string& what) {
    const char* text = dlerror();
    return what + ": " + (text ? text : "unknown error");
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(loader_error("cannot load " + path.string()));
    return DynamicLibrary(handle);
}

Result<void*> DynamicLibrary::symbol(const std::string& name) const {
    dlerror();
    void* address = dlsym(handle_, name.c_str());
    if (!address) return fail(loader_error("no " + name));
    return address;
}

}  // namespace kestrun::platform

// The first call of a lazily bound function (tools/lazy_stubs.cmake) lands here.
struct KestrunLazyEntry {
    void** slot;
    const char* library;
    const char* name;
};

extern "C" void* kestrun_lazy_bind(const KestrunLazyEntry* entry) {
    auto address = kestrun::platform::lazy_library_function(entry->library, entry->name);
    if (!address) {
        // Like a library missing at start: nothing sensible can run on.
        std::fprintf(stderr, "[Panel] cannot load %s: %s\n", entry->library, address.error().c_str());
        std::abort();
    }
    __atomic_store_n(entry->slot, *address, __ATOMIC_RELEASE);
    return *address;
}

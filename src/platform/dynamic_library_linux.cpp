/*
 * Opens shared objects with dlopen, finds their symbols with dlsym, and turns failures into text
 * from dlerror.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace kestrun::platform {

namespace {

std::string loader_error(const std::string& what) {
    // dlerror gives null when no error is pending, hence the fallback text.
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
    // Clears an older error, so a message read below belongs to this lookup. A symbol whose
    // address is null also counts as missing.
    dlerror();
    void* address = dlsym(handle_, name.c_str());
    if (!address) return fail(loader_error("no " + name));
    return address;
}

}  // namespace kestrun::platform

/*
 * Loads DLLs and looks up their exports, joining what was attempted with the system's text for the
 * last error on failure.
 */
#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/windows/system.h"

namespace kestrun::platform {

namespace {

std::string loader_error(const std::string& what) {
    return what + ": " + windows::last_error_text();
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
    // The library's own folder is searched for the libraries it needs, not ours.
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return fail(loader_error("cannot load " + path.string()));
    // The module handle is stored as a plain pointer and turned back into an HMODULE in `symbol`;
    // nothing here frees it.
    return DynamicLibrary(reinterpret_cast<void*>(module));
}

Result<void*> DynamicLibrary::symbol(const std::string& name) const {
    // GetProcAddress matches the exported name exactly, case included, so a decorated export needs
    // its decorated name.
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
    if (address == nullptr) return fail(loader_error("no " + name));
    return reinterpret_cast<void*>(address);
}

}  // namespace kestrun::platform

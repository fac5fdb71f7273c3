#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/process.h"

namespace kestrun::platform {

namespace {

std::string loader_error(const std::string& what) {
    return what + ": " + os_error_text(static_cast<int>(::GetLastError()));
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
    // The library's own folder is searched for the libraries it needs, not ours.
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return fail(loader_error("cannot load " + path.string()));
    return DynamicLibrary(reinterpret_cast<void*>(module));
}

Result<void*> DynamicLibrary::symbol(const std::string& name) const {
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
    if (address == nullptr) return fail(loader_error("no " + name));
    return reinterpret_cast<void*>(address);
}

}  // namespace kestrun::platform

#pragma once
// A shared object opened at run time (the panel's modules): opened once, kept for the rest
// of the process (never closed, so code and objects it made stay valid).
#include <filesystem>
#include <string>

#include "base/outcome.h"

namespace kestrun::platform {

class DynamicLibrary {
public:
    // Opens the library at `path` with every symbol bound now; the loader's message when
    // it cannot.
    static Result<DynamicLibrary> open(const std::filesystem::path& path);

    // The address of an exported symbol, or the loader's message.
    Result<void*> symbol(const std::string& name) const;

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace kestrun::platform

// The panel module's side of the io module (io_module_table.h): opened from the place the
// host gave, at the first call that needs it, once.
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/io_module.h"
#include "platform/io_module_table.h"

namespace kestrun::platform {

namespace {

std::mutex path_mutex;
// A static inside a function is built at first use, so the path can be set however early the host
// calls.
std::filesystem::path& module_place() {
    static std::filesystem::path place;
    return place;
}

Result<IoModule> open_io_module() {
    std::filesystem::path path;
    {
        // The lock covers only the copy, so loading the library never holds up a caller setting
        // the path.
        std::lock_guard lock(path_mutex);
        path = module_place();
    }
    if (path.empty()) return fail("the io module's place was never set");
    auto library = TRY(DynamicLibrary::open(path));
    auto open = reinterpret_cast<IoModuleOpen>(TRY(library.symbol(std::string(kIoModuleEntry))));
    IoModule module;
    // The table's contents count only when the entry point returns true.
    if (!open(kIoModuleVersion, &module)) return fail(path.string() + " belongs to another build of the panel");
    return module;
}

struct ModuleLoad {
    Result<IoModule> module = fail("");
    std::string failure;  // the loader's message, empty once opened
};

// Threads that arrive during the first load wait for it to finish. A failure is kept like a
// success: it is printed once, not tried again, and a path set afterwards changes nothing.
const ModuleLoad& loaded() {
    static std::once_flag once;
    static ModuleLoad state;
    std::call_once(once, [] {
        state.module = open_io_module();
        if (!state.module) {
            state.failure = state.module.error();
            std::fprintf(stderr, "[Panel] cannot load the io module: %s\n", state.failure.c_str());
        }
    });
    return state;
}

}  // namespace

void set_io_module_path(const std::filesystem::path& path) {
    std::lock_guard lock(path_mutex);
    module_place() = path;
}

bool io_module_separate() { return true; }

Status load_io_module() {
    if (const auto& state = loaded(); !state.module) return fail(state.failure);
    return {};
}

// The pointer leads into the static state, so it stays valid between calls and the caller must not
// free it.
Result<const IoModule*> io_module() {
    const auto& state = loaded();
    if (!state.module) return fail(state.failure);
    return &*state.module;
}

// Loads the module if nothing has yet. The text belongs to the static state and is empty after a
// successful load.
const char* io_module_failure_text() { return loaded().failure.c_str(); }

}  // namespace kestrun::platform

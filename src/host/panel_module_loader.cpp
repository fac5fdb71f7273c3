// The executable's side of the panel module (panel_module.h): the module is loaded from
// the file beside the executable. Built where the core is a module (Linux).
#include <mutex>

#include "host/module_path.h"
#include "host/panel_module.h"
#include "host/startup_trace.h"
#include "platform/dynamic_library.h"

namespace kestrun::host {

namespace {

Result<PanelModule> load_panel_module() {
    auto library = TRY(platform::DynamicLibrary::open(TRY(module_path(kPanelModuleFile))));
    auto open = reinterpret_cast<PanelModuleOpen>(TRY(library.symbol(std::string(kPanelModuleEntry))));
    PanelModule module;
    if (!open(kPanelModuleVersion, startup_origin(), &module))
        return fail("the panel module belongs to another build of the panel");
    return module;
}

}  // namespace

Result<PanelModule> panel_module() {
    static std::once_flag loaded;
    static Result<PanelModule> module = fail("");
    std::call_once(loaded, [] { module = load_panel_module(); });
    return module;
}

}  // namespace kestrun::host

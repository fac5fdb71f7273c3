// The executable's side of the panel module (panel_module.h) where the core is linked into
// the executable (Windows): the module's entry point (app/panel_module_entry.cpp) is in
// this executable and is called directly; nothing is loaded.
#include <chrono>

#include "host/panel_module.h"
#include "host/startup_trace.h"

// app/panel_module_entry.cpp, a floor above; declared here as the loader finds it.
extern "C" bool kestrun_panel_module_open(int version, std::chrono::steady_clock::time_point started,
                                          kestrun::host::PanelModule* module);

namespace kestrun::host {

Result<PanelModule> panel_module() {
    static const Result<PanelModule> module = []() -> Result<PanelModule> {
        PanelModule opened;
        if (!kestrun_panel_module_open(kPanelModuleVersion, startup_origin(), &opened))
            return fail("the panel module belongs to another build of the panel");
        return opened;
    }();
    return module;
}

}  // namespace kestrun::host

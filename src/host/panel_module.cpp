// The panel module's calls as the entry makes them (panel_module.h), whichever way the
// module came: loaded (panel_module_loader.cpp) or linked in (panel_module_linked.cpp).
#include "host/panel_module.h"

#include <fmt/format.h>

#include "shell/process_roles.h"

namespace kestrun::host {

int run_panel_in_module(const std::vector<std::string>& args) {
    auto module = panel_module();
    if (!module)
        return shell::cannot_start_here(fmt::format("[Panel] cannot load the panel module: {}", module.error()));
    return module->run_panel(args);
}

void forget_crash_session_in_module() {
    if (auto module = panel_module()) module->forget_crash_session();
}

}  // namespace kestrun::host

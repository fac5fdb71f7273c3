#pragma once
// The packaged resources: the folder that ships with the panel and holds manifest.json,
// drumvale/package/ (the gateway package), drumvale-skills/, windows-hide-console.cjs and
// bin/pinchtab. The panel never writes there.
#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::install {

namespace fs = std::filesystem;

// The folder the host names as the application's resources: the setting RESOURCE_DIR,
// else "resources" next to the executable. Fails only when the executable's path is unknown.
Result<fs::path> host_resource_dir();

// Development aids, consulted only in debug builds when the host's folder holds no manifest.
struct ResourceSearch {
    Result<fs::path> host_dir;
    std::optional<fs::path> executable;       // the running program, when known
    std::optional<std::string> dev_source;    // the source tree named by KESTRUN_DEV_SOURCE_DIR
    bool dev_fallbacks = false;
};

// The search itself, on explicit inputs: the host's folder when it holds manifest.json,
// else (with dev_fallbacks) the first of <dir>/resources or <dir>/src/resources holding one
// for the executable's folder and its five nearest ancestors, else <dev_source>/resources;
// else the host's folder anyway, with a warning on standard error.
// Error: "Failed to get resource dir: {}" when the host's folder is unknown.
Result<fs::path> find_resource_dir(const ResourceSearch& search);

// The packaged-resource directory of this panel. The development search runs only in
// debug builds and only when the setting RESOURCE_DIR is not set.
Result<fs::path> bundled_resource_dir(const App& app);

}  // namespace kestrun::install

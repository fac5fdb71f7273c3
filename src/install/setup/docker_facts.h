#pragma once
// What the installation asks of the sandbox subsystem's Docker support.
#include <string>

#include "install/setup/environment.h"
#include "shell/events.h"
#include "shell/outcome.h"

namespace kestrun::install {

// One run of the Docker probes.
DockerFacts docker_facts();

// Loads the packaged gateway image into Docker (its events have step "docker").
Result<std::string> load_packaged_image(const App& app);

}  // namespace kestrun::install

#pragma once
// What the installation asks of the sandbox subsystem's Docker support.
#include <string>

#include "base/outcome.h"
#include "setup/environment.h"
#include "shell/events.h"

namespace kestrun::setup {

// One run of the Docker probes.
DockerFacts docker_facts();

// Loads the packaged gateway image into Docker (its events have step "docker").
Result<std::string> load_packaged_image(const App& app);

}  // namespace kestrun::setup

/*
 * Cuts the sandbox's Docker status down to the three facts setup reads, and forwards loading of
 * the packaged image unchanged.
 */
#include "setup/docker_facts.h"

#include "sandbox/docker/images.h"
#include "sandbox/docker/status.h"

namespace kestrun::setup {

DockerFacts docker_facts() {
    const auto status = sandbox::docker_status();
    return {status.installed, status.version, status.running};
}

Result<std::string> load_packaged_image(const App& app) { return sandbox::load_bundled_image(app); }

}  // namespace kestrun::setup

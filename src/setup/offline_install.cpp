/*
 * Installs the packaged Node.js runtime and the gateway package, then loads the packaged container
 * image if Docker is running, reporting each step as an event. A failure in the first two ends the
 * call through TRY, while a failed image load is reported and passed over.
 */
#include "setup/offline_install.h"

#include <fmt/format.h>

#include "install/bundled_drumvale.h"
#include "install/install_lock.h"
#include "install/manifest.h"
#include "install/paths.h"
#include "install/progress.h"
#include "setup/docker_facts.h"

namespace kestrun::setup {

namespace {

void stage(const App& app, std::string step, uint32_t value, std::string message, bool completed = false,
           std::optional<std::string> error = std::nullopt) {
    install::emit_install_step(app, std::move(step), value, std::move(message), completed, std::move(error));
}

}  // namespace

Status run_offline_install(const App& app, const install::NodeInstallOptions& node) {
    if (!TRY(install::check_bundled_resources(app))) return fail("No bundled resources found");
    // Bound to a name so that the lock object lives until the function returns; as a temporary it
    // would be gone before the first installer starts.
    const auto lock = TRY(install::InstallLock::acquire(install::app_data_dir()));
    stage(app, "start", 0, "Starting offline installation...");

    stage(app, "node", 10, "Installing Node.js...");
    TRY(install::install_bundled_node(app, std::nullopt, node));

    stage(app, "drumvale", 40, "Installing Drumvale...");
    TRY(install::install_bundled_drumvale(app));

    const auto docker = docker_facts();
    // When Docker is not running, no docker event is sent and this function's own progress goes
    // from 40 straight to 90.
    if (docker.running) {
        stage(app, "docker", 70, "Loading Docker image...");
        auto loaded = load_packaged_image(app);
        if (!loaded) {
            // Reported as a skipped stage that failed, never as a success.
            stage(app, "docker", 80, fmt::format("Docker image skipped: {}", loaded.error()), true, loaded.error());
        }
    }

    stage(app, "config", 90, "Configuring environment...");
    stage(app, "complete", 100, "Installation complete!", true);
    return {};
}

}  // namespace kestrun::setup

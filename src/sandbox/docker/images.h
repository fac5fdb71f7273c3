#pragma once
// The gateway image `drumvale:local` and the browser-sandbox image: building them in the
// gateway core directory, asking whether they exist, and loading the gateway image that
// ships with the packaged resources.
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::sandbox {

inline constexpr std::string_view kGatewayImage = "drumvale:local";
inline constexpr std::string_view kBrowserSandboxImage = "drumvale-sandbox-browser:bookworm-slim";
inline constexpr std::string_view kBuildProgressEvent = "build-progress";

// `docker build -t drumvale:local -f Dockerfile .` in the core directory, with
// "build-progress" {status, message} events: "building", then "complete" or "error".
// Answers the build's trimmed output or the runner's error text.
Result<std::string> build_gateway_image(const App& app);

// `./scripts/sandbox-browser-setup.sh` in the core directory, with the same events.
Result<std::string> build_browser_sandbox_image(const App& app);

// `docker images -q <tag>` succeeded and printed something. Never fails.
bool gateway_image_exists();
bool browser_sandbox_image_exists();

// `docker load -i <archive>` on docker/drumvale-image.tar.gz of the packaged resources,
// else docker/drumvale-image.tar, with "install-progress" events (step "docker").
// Answers "Image loaded successfully" or "Image loaded"; errors
// "Bundled Docker image not found", "Failed to load image: {}", "Docker load failed: {}".
Result<std::string> load_bundled_image(const App& app);

// The core directory as text (write_compose_file's side effects included).
Result<std::string> drumvale_core_dir();

}  // namespace kestrun::sandbox

/*
 * Builds, looks up and loads the Docker images by running commands and turning their results into
 * events and texts. Both builds share build_in_core_dir, which runs its command inside the
 * directory that write_compose_file answers. Loading takes the archive from the packaged resources
 * instead and needs no core directory.
 */
#include "sandbox/docker/images.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "install/progress.h"
#include "install/resources.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "sandbox/docker/compose_file.h"
#include "sandbox/docker/docker_call.h"
#include "shell/runners.h"

namespace kestrun::sandbox {

namespace {

struct BuildTexts {
    std::string_view building;
    std::string_view complete;
};

// The panel gets status and message as one payload; callers send "building" first and end with
// exactly one of "complete" or "error".
void emit_build(const App& app, std::string_view status, std::string_view message) {
    ordered_json payload;
    payload["status"] = status;
    payload["message"] = message;
    app.emit(kBuildProgressEvent, payload);
}

// Both builds: the core directory (no event when it cannot be had), "building", the run,
// then "complete" or "error" with "Build failed: {}".
Result<std::string> build_in_core_dir(const App& app, const std::vector<std::string>& line, const BuildTexts& texts) {
    // `line` must hold at least the program, since front() is taken below. The working directory
    // matters to both callers: one passes "." and "Dockerfile", the other a script path starting
    // with "./".
    const auto dir = TRY(write_compose_file());
    emit_build(app, "building", texts.building);
    auto command = hidden_command(line.front());
    command.args.assign(line.begin() + 1, line.end());
    command.cwd = dir;
    auto built = run_docker(command, docker_image_limit());
    if (!built) {
        emit_build(app, "error", fmt::format("Build failed: {}", built.error()));
        return fail(built.error());
    }
    emit_build(app, "complete", texts.complete);
    return built;
}

// `docker images -q` also succeeds for an unknown tag and then prints nothing, so success alone
// proves nothing. A failed call, for example with the daemon down, reads as "does not exist".
bool image_exists(std::string_view tag) {
    auto listed = run_docker(docker_command({"images", "-q", tag}));
    return listed && !listed->empty();
}

Status docker_load(const std::filesystem::path& archive) {
    auto ran = run_docker_captured(docker_command({"load", "-i", archive.string()}), docker_image_limit());
    // Two failures are kept apart: here the run gave no result at all, below Docker ran and exited
    // with an error, whose standard error output becomes the text.
    if (!ran) return fail(fmt::format("Failed to load image: {}", ran.error()));
    if (!ran->status.success()) return fail(fmt::format("Docker load failed: {}", platform::utf8_lossy(ran->err)));
    return {};
}

}  // namespace

Result<std::string> build_gateway_image(const App& app) {
    return build_in_core_dir(app, {"docker", "build", "-t", std::string(kGatewayImage), "-f", "Dockerfile", "."},
                             {"Building Drumvale Docker image...", "Drumvale image built successfully"});
}

Result<std::string> build_browser_sandbox_image(const App& app) {
    return build_in_core_dir(app, {"./scripts/sandbox-browser-setup.sh"},
                             {"Building browser sandbox image...", "Browser sandbox image built successfully"});
}

bool gateway_image_exists() { return image_exists(kGatewayImage); }

bool browser_sandbox_image_exists() { return image_exists(kBrowserSandboxImage); }

Result<std::string> load_bundled_image(const App& app) {
    const auto folder = TRY(install::bundled_resource_dir(app)) / "docker";
    std::error_code ec;
    // The compressed archive wins when both are there, and a failed load of it ends the command
    // without trying the plain one. The error_code overload makes a path that cannot be examined
    // count as absent instead of throwing.
    if (const auto gz = folder / "drumvale-image.tar.gz"; std::filesystem::exists(gz, ec)) {
        install::emit_install_step(app, "docker", 10, "Decompressing Docker image...", false);
        std::fprintf(stderr, "[BundledDocker] Loading Docker image from %s\n", platform::path_utf8(gz).c_str());
        TRY(docker_load(gz));
        install::emit_install_step(app, "docker", 100, "Docker image loaded", true);
        return std::string("Image loaded successfully");
    }
    if (const auto tar = folder / "drumvale-image.tar"; std::filesystem::exists(tar, ec)) {
        install::emit_install_step(app, "docker", 10, "Loading Docker image...", false);
        TRY(docker_load(tar));
        return std::string("Image loaded");
    }
    // Reached when neither archive exists; a load that failed has already returned its own error.
    return fail("Bundled Docker image not found");
}

Result<std::string> drumvale_core_dir() {
    const auto dir = TRY(write_compose_file());
    return platform::utf8_lossy(dir.string());
}

}  // namespace kestrun::sandbox

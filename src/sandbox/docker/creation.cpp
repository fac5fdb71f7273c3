/*
 * Creates the gateway container and moves the panel from the native gateway to container mode. A
 * request is first checked for shape, then reduced to the two values used; after that Docker, the
 * compose file and the image are verified while nothing has been stopped yet. Only then is the
 * native gateway stopped, the mode switched, the configuration merged and compose started with a
 * new token. A failure in those last steps goes through the undo, which needs the mode and the
 * running state recorded before the switch.
 */
#include "sandbox/docker/creation.h"

#include <cstdlib>

#include "base/json_shape.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "config/container_dir.h"
#include "gateway/stop.h"
#include "platform/secure_random.h"
#include "sandbox/docker/compose_file.h"
#include "sandbox/docker/docker_call.h"
#include "sandbox/docker/images.h"
#include "sandbox/docker/lifecycle.h"
#include "sandbox/docker/status.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

namespace {

constexpr std::string_view kGatewayService = "drumvale-gateway";
constexpr std::string_view kBridgePort = "18790";

// Runs the check only when optional_member finds the key; an absent member passes as a success.
Status check_optional(const json& object, std::string_view key, const std::function<Status(const json&)>& check) {
    const json* member = shape::optional_member(object, key);
    return member ? check(*member) : Status{};
}

Status check_volume(const json& value) {
    TRY(shape::expect_struct(value, "VolumeMount"));
    // The inner TRY yields the member or returns the error for a missing key, and the outer one
    // does the same for a wrong type, so the first bad member ends the check.
    for (const char* key : {"host_path", "container_path"}) TRY(shape::read_string(*TRY(shape::required_member(value, key))));
    TRY(shape::read_bool(*TRY(shape::required_member(value, "read_only"))));
    return {};
}

// Keys are free, but the values must read as strings: {"A": "1"} passes and {"A": 1} does not.
Status check_env_vars(const json& value) {
    if (!value.is_object()) return fail(shape::invalid_type(value, "a map"));
    for (const auto& [key, text] : value.items()) TRY(shape::read_string(text));
    return {};
}

// Holds the settings the container gateway needs. The tools.browser flag is present in both cases,
// true or false, while the agents section is added only with the browser on.
json configuration_patch(bool enable_browser) {
    json patch = {
        {"skills",
         {{"allowBundled",
           {"web-search", "web-fetch", "file-edit", "bash", "memory", "todos", "browser", "multi-platform-promoter"}}}},
        {"gateway", {{"http", {{"endpoints", {{"chatCompletions", {{"enabled", true}}}}}}}}},
        {"tools", {{"browser", {{"enabled", enable_browser}}}}},
    };
    if (enable_browser) patch["agents"] = {{"defaults", {{"sandbox", {{"browser", {{"enabled", true}}}}}}}};
    return patch;
}

Status compose_up(const std::filesystem::path& core, uint16_t port, const std::string& token) {
    auto command = docker_command({"compose", "up", "-d", kGatewayService});
    // Compose looks for its file in the working folder, so the command has to run in the folder
    // that write_compose_file answered.
    command.cwd = core;
    command.set_env("DRUMVALE_CONFIG_DIR", config::container_config_dir().string())
        .set_env("DRUMVALE_WORKSPACE_DIR", config::container_workspace_dir().string())
        .set_env("DRUMVALE_GATEWAY_PORT", std::to_string(port))
        .set_env("DRUMVALE_BRIDGE_PORT", std::string(kBridgePort))
        .set_env("DRUMVALE_GATEWAY_TOKEN", token)
        .set_env("DRUMVALE_IMAGE", std::string(kGatewayImage));
    TRY(run_docker(command));
    return {};
}

// The steps after the switch to container mode; their failure writes the old mode back.
Status bring_up(const std::filesystem::path& core, const ContainerConfig& config) {
    std::error_code ec;
    std::filesystem::create_directories(config::container_config_dir(), ec);
    std::filesystem::create_directories(config::container_workspace_dir(), ec);
    const auto token = new_gateway_token();
    // The configuration is written before compose starts, so the gateway finds it in the mounted
    // folder on its first start.
    TRY(write_container_gateway_config(config::container_config_dir(), config.enable_browser));
    TRY(compose_up(core, config.port, token));
    // Saved last, so a failed start does not replace the stored token with one that no started
    // container was given.
    return config::save_container_token(kGatewayService, token);
}

}  // namespace

// Members are checked in a fixed order and the first problem is returned. Members that are never
// used later are still checked, so a malformed request is refused before anything is touched.
Status check_container_config(const json& value) {
    TRY(shape::expect_struct(value, "ContainerConfig"));
    TRY(shape::read_string(*TRY(shape::required_member(value, "name"))));
    TRY(shape::read_integer<uint16_t>(*TRY(shape::required_member(value, "port"))));
    TRY(check_optional(value, "memory_limit", [](const json& v) -> Status { TRY(shape::read_string(v)); return {}; }));
    TRY(check_optional(value, "cpu_limit", [](const json& v) -> Status {
        // is_number accepts whole numbers too, so both 2 and 1.5 pass; a text such as "2" is
        // refused.
        if (!v.is_number()) return fail(shape::invalid_type(v, "f64"));
        return {};
    }));
    const json* volumes = TRY(shape::required_member(value, "volumes"));
    TRY(shape::expect_sequence(*volumes));
    for (const auto& volume : *volumes) TRY(check_volume(volume));
    TRY(check_env_vars(*TRY(shape::required_member(value, "env_vars"))));
    for (const char* key : {"auto_start", "enable_browser"}) TRY(shape::read_bool(*TRY(shape::required_member(value, key))));
    TRY(check_optional(value, "browser_port", [](const json& v) -> Status {
        TRY(shape::read_integer<uint16_t>(v));
        return {};
    }));
    return {};
}

// Call only after check_container_config has passed, since at() and get() throw on a missing or
// mistyped member.
ContainerConfig read_container_config(const json& value) {
    return {value.at("port").get<uint16_t>(), value.at("enable_browser").get<bool>()};
}

std::string new_gateway_token() {
    constexpr std::string_view digits = "0123456789abcdef";
    unsigned char bytes[32];
    if (!platform::fill_secure_random(bytes)) std::abort();  // no secure randomness: make no token at all
    std::string token;
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 32 bytes make 64
    // characters.
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 0x0f];
    }
    return token;
}

Status write_container_gateway_config(const std::filesystem::path& dir, bool enable_browser) {
    config::StoreOptions<json> options;
    options.texts.read = "Failed to read config: {}";
    options.texts.write = "Failed to write config: {}";
    // A folder that cannot be created is reported with the same text as a failed write.
    options.texts.create_dir = "Failed to write config: {}";
    const auto patch = configuration_patch(enable_browser);
    return config::ConfigStore::update<json>(
        dir / "drumvale.json",
        [&](json& document) -> Result<config::Change> {
            // Merging needs an object at the top, so an array or a bare value is refused here and
            // the update ends with an error.
            if (!document.is_object()) return fail("Failed to parse config: the configuration is not a JSON object");
            // Values already in the file win over the patch: a file with tools.browser.enabled set
            // to true keeps it even when enable_browser is false.
            config::merge_json(document, patch);
            return config::Change::Write;
        },
        options);
}

Result<ContainerInfo> create_container(const App& app, const ContainerConfig& config) {
    return create_container(app, config, panel_native_gateway(app));
}

Result<ContainerInfo> create_container(const App& app, const ContainerConfig& config, const NativeGateway& native) {
    if (!docker_status().running) return fail("Docker is not running");
    // The compose file is written before the image check, so a missing image can still leave a new
    // compose file behind; the run mode is untouched by then.
    const auto core = TRY(write_compose_file());
    if (!gateway_image_exists()) return fail("Drumvale Docker image not found. Please build it first.");
    // The mode and the running state must be read before the stop and the switch below, which
    // change both. Without them the undo could not tell whether a native gateway has to be started
    // again.
    const auto previous = current_run_mode();
    const bool native_ran = previous == gateway::RunMode::Native && native.running();
    gateway::stop_gateway_processes(&app);
    (void)gateway::write_run_mode(gateway::RunMode::Container);
    if (auto up = bring_up(core, config); !up) return fail(undo_container_switch(up.error(), previous, native_ran, native));
    // Gives the container time to show up in the listing, which is read once and not retried.
    pause_for(settings::milliseconds("CONTAINER_CREATE_WAIT_MS"));
    for (auto& container : TRY(list_gateway_containers())) {
        // A substring match, because compose adds a project prefix and a number to the service
        // name, as in "docker-drumvale-gateway-1".
        if (container.name.find(kGatewayService) != std::string::npos) return std::move(container);
    }
    return fail("Container created but not found in list");
}

}  // namespace kestrun::sandbox

// Every sandbox command through the panel's loopback transport, with the fake docker,
// systemctl, service and curl first on PATH.
#include "sandbox/docker_fixture.h"
#include "support/loopback_panel.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;

// KESTRUN_RESOURCE_DIR belongs to the process, not to the scratch folder, so it is cleared here.
// Doing it in TearDown means it also happens when an ASSERT ends a test body early.
class SandboxLoopbackTest : public testing::DockerEnv {
protected:
    void TearDown() override {
        unsetenv("KESTRUN_RESOURCE_DIR");
        DockerEnv::TearDown();
    }
};

// Bodies are compared as exact text, so key order, number format (8.0, not 8) and error wording
// are all part of what is checked.
TEST_F(SandboxLoopbackTest, EveryCommandAnswersThroughTheTransport) {
    answer("images", {"3f2a9c1e77b0\n"});
    answer("build", {"built\n"});
    // 0.2 seconds is below the one-second limit for a fast connection, so detect_china_network is
    // expected to answer true.
    answer("curl", {"0.2"});
    // The user-level start is made to fail, and start_docker must still answer "Docker
    // starting...".
    fail("systemctl-user-start");
    testing::write_text(root / "resources/docker/drumvale-image.tar", "tar");
    setenv("KESTRUN_RESOURCE_DIR", (root / "resources").c_str(), 1);
    const auto core = home() / ".drumvale/docker";
    const std::string status =
        R"({"installed":true,"version":"Docker version 28.2.2, build e6534b4","running":true,"error":null})";

    // Cases written with {} hold a null json in args, not an empty object; the loop below turns
    // that into {} before sending.
    struct Case {
        std::string cmd;
        json args;
        std::string body;  // the transport's answer as sent
    };
    // The two wait_for_docker cases differ in the timeout alone: 0 answers false although the
    // status case reports Docker running, while null falls back to a default and answers true. The
    // os error text needs the R"x( delimiter, because its own )" would end a plain raw string.
    const std::vector<Case> cases = {
        {"check_docker_installed", {}, R"({"ok":true,"value":)" + status + "}"},
        {"wait_for_docker", {{"timeoutSecs", 0}}, R"({"ok":true,"value":false})"},
        {"wait_for_docker", {{"timeoutSecs", nullptr}}, R"({"ok":true,"value":true})"},
        {"start_docker", {}, R"({"ok":true,"value":"Docker starting..."})"},
        {"get_drumvale_core_dir", {}, json({{"ok", true}, {"value", core.string()}}).dump()},
        {"build_drumvale_image", {}, R"({"ok":true,"value":"built"})"},
        {"pull_drumvale_image_with_progress", {{"useMirror", true}}, R"({"ok":true,"value":"built"})"},
        {"check_drumvale_image", {}, R"({"ok":true,"value":true})"},
        {"check_browser_sandbox_image", {}, R"({"ok":true,"value":true})"},
        {"pull_drumvale_image", {},
         R"({"ok":false,"error":"Official setup uses local builds. Use 'Build Image' instead."})"},
        {"build_browser_sandbox_image", {},
         R"x({"ok":false,"error":"Failed to execute command: No such file or directory (os error 2)"})x"},
        {"load_bundled_docker_image", {}, R"({"ok":true,"value":"Image loaded"})"},
        {"configure_docker_mirror", {{"mirrorUrl", "https://mirror.example"}},
         json({{"ok", true},
               {"value", "Registry mirror saved to " + (home() / ".docker/daemon.json").string() +
                             ". Restart Docker to use it: sudo systemctl restart docker"}})
             .dump()},
        {"configure_docker_mirror", {{"mirrorUrl", "http://mirror.example"}},
         R"({"ok":false,"error":"Invalid mirror URL: http://mirror.example"})"},
        {"detect_china_network", {}, R"({"ok":true,"value":true})"},
        {"get_hardware_info", {},
         R"({"ok":true,"value":{"cpu_cores":4,"cpu_model":"Unknown","memory_total_gb":8.0,"memory_available_gb":4.0,"recommended_instances":2}})"},
    };
    testing::LoopbackPanel panel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        auto reply = panel.post(c.cmd, c.args.is_null() ? json::object() : c.args);
        ASSERT_TRUE(reply);
        // A refused or failed command is still HTTP 200; failure shows in the body as "ok":false
        // with an error text.
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, c.body);
    }
    auto mirrors = panel.invoke("get_china_mirrors");
    EXPECT_EQ(mirrors["value"].size(), 3u);
    EXPECT_EQ(mirrors["value"][0]["name"], "阿里云");
    auto instructions = panel.invoke("get_docker_install_instructions");
    EXPECT_TRUE(instructions["value"].get<std::string>().starts_with("Install Docker Engine on Linux:\n1. Install the packages: "));
    // A number sent as a string is refused, not converted, and the message names both the argument
    // and the command.
    EXPECT_EQ(panel.invoke("wait_for_docker", {{"timeoutSecs", "5"}})["error"],
              "invalid args `timeoutSecs` for command `wait_for_docker`: invalid type: string \"5\", expected u64");

    // The builds ran in the fallback core directory the first command created.
    for (const auto& call : calls()) {
        if (call["verb"] == "build") {
            EXPECT_EQ(call["cwd"], core.string());
        }
    }
}

// A creation through the panel answers the listed gateway container with its new token;
// the gateway status then counts the containers Docker lists.
TEST_F(SandboxLoopbackTest, ContainerCommandsThroughTheTransport) {
    setenv("KESTRUN_CONTAINER_CREATE_WAIT_MS", "0", 1);
    setenv("KESTRUN_CONTAINER_START_WAIT_MS", "0", 1);
    answer("images", {"3f2a9c1e77b0\n"});
    // Six fields separated by |. The stopped container publishes no port, so its fifth field is
    // empty but keeps its separator and the image stays in sixth place.
    answer("ps", {"ab12|docker-drumvale-gateway-1|Up 2 seconds|t|127.0.0.1:18789->18789/tcp|drumvale:local\n"
                  "cd34|drumvale-old|Exited (0) 1 hour ago|t||drumvale:local\n"});
    // The part before the slash is the usage: 10MiB is 10 * 1024 * 1024 = 10485760 bytes, the
    // number expected in memory_usage below.
    answer("stats@ab12", {"1.25%|10MiB / 1GiB"});
    answer("logs@ab12", {"ready\n"});
    // Docker reports a container's name with a leading slash, so the fake answer carries one as
    // well.
    answer("inspect@cd34", {"/drumvale-old"});
    const json config = json::parse(R"({"name":"g","port":18789,"volumes":[],"env_vars":{},"auto_start":true,"enable_browser":false})");
    testing::LoopbackPanel panel;

    // The kestrunToken sent here must not end up in the answer: auth_token has to equal the
    // 64-character token that the panel stored in its own file.
    auto created = panel.invoke("create_container", {{"config", config}, {"kestrunToken", "ignored"}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    const auto tokens = home() / ".drumvale/.panel-tokens.json";
    // The token is filed under "drumvale-gateway", not under the listed container name
    // docker-drumvale-gateway-1.
    const auto token = json::parse(testing::slurp(tokens))["drumvale-gateway"].get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(created["value"]["auth_token"], token);
    EXPECT_EQ(created["value"]["memory_usage"], 10485760);
    // The mode is compared whole, so group or other access on the token file fails the test as
    // well as a missing owner bit.
    EXPECT_EQ(fs::status(tokens).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Taken just before the status query, so that the difference counts the Docker calls of that
    // one command.
    const auto before = calls().size();
    auto status = panel.invoke("get_gateway_status");
    EXPECT_EQ(status["value"]["run_mode"], "container");
    EXPECT_EQ(status["value"]["container_count"], 2);
    EXPECT_EQ(status["value"]["containers_running"], 1);
    // Counted from the one container query: no probe and no resource query per container.
    const auto after = calls();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back()["verb"], "ps");

    EXPECT_EQ(panel.invoke("list_containers")["value"].size(), 2u);
    // 18789 is published by the listed gateway, so the next port offered is 18790.
    EXPECT_EQ(panel.invoke("get_next_available_port")["value"], 18790);
    EXPECT_EQ(panel.invoke("start_container", {{"id", "ab12"}})["value"], "Container started");
    EXPECT_EQ(panel.invoke("stop_container", {{"id", "ab12"}})["value"], "Container stopped");
    EXPECT_EQ(panel.invoke("restart_container", {{"id", "ab12"}})["value"], "Container restarted");
    // A null line count means the default, which the next check shows as --tail 200.
    EXPECT_EQ(panel.invoke("get_container_logs", {{"id", "ab12"}, {"lines", nullptr}})["value"], "ready");
    EXPECT_EQ(calls().back()["args"], json({"logs", "--tail", "200", "ab12"}));
    EXPECT_EQ(panel.invoke("remove_container", {{"id", "cd34"}})["value"], "Container removed");
    // An id starting with dashes would be read by docker as an option, so it is refused with an
    // error instead of being used as a container id.
    EXPECT_EQ(panel.invoke("stop_container", {{"id", "--help"}})["error"], "Invalid container id: --help");
    // Here the argument is present but lacks a field, hence "missing field"; a wholly absent
    // argument gives the "missing required key" text checked further down.
    EXPECT_EQ(panel.invoke("create_container", {{"config", json::object()}})["error"],
              "invalid args `config` for command `create_container`: missing field `name`");

    fs::create_directories(home() / ".drumvale");
    EXPECT_EQ(panel.invoke("initialize_drumvale_config", {{"containerName", nullptr}, {"kestrunToken", "k"}})["value"],
              nullptr);
    EXPECT_EQ(panel.invoke("enable_container_plugin", {{"pluginName", "telegram"}})["value"], nullptr);
    // Enabling adds to what is stored: telegram from the call before stays, and nostr follows it
    // in the file.
    EXPECT_EQ(panel.invoke("enable_container_plugins", {{"pluginNames", {"nostr"}}})["value"], nullptr);
    EXPECT_EQ(json::parse(testing::slurp(home() / ".drumvale/panel-channels.json")), json({"telegram", "nostr"}));
    EXPECT_EQ(panel.invoke("enable_container_plugin", json::object())["error"],
              "invalid args `pluginName` for command `enable_container_plugin`: command enable_container_plugin missing required key pluginName");
    // These variables would otherwise stay set for later tests in the same process.
    unsetenv("KESTRUN_CONTAINER_CREATE_WAIT_MS");
    unsetenv("KESTRUN_CONTAINER_START_WAIT_MS");
}

}  // namespace
}  // namespace kestrun::sandbox

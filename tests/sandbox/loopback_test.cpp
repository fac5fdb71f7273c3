// Every sandbox command through the panel's loopback transport, with the fake docker,
// systemctl and curl first on PATH.
#include "sandbox/docker_fixture.h"
#include "support/loopback_panel.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;

class SandboxLoopbackTest : public testing::DockerEnv {
protected:
    void TearDown() override {
        unsetenv("KESTRUN_RESOURCE_DIR");
        DockerEnv::TearDown();
    }
};

TEST_F(SandboxLoopbackTest, EveryCommandAnswersThroughTheTransport) {
    answer("images", {"3f2a9c1e77b0\n"});
    answer("build", {"built\n"});
    answer("curl", {"0.2"});
    fail("systemctl-user-start");
    testing::write_text(root / "resources/docker/drumvale-image.tar", "tar");
    setenv("KESTRUN_RESOURCE_DIR", (root / "resources").c_str(), 1);
    const auto core = home() / ".drumvale/docker";
    const std::string status =
        R"({"installed":true,"version":"Docker version 28.2.2, build e6534b4","running":true,"error":null})";

    struct Case {
        std::string cmd;
        json args;
        std::string body;  // the transport's answer as sent
    };
    const std::vector<Case> cases = {
        {"check_docker_installed", {}, R"({"ok":true,"value":)" + status + "}"},
        {"wait_for_docker", {{"timeoutSecs", 0}}, R"({"ok":true,"value":false})"},
        {"wait_for_docker", {{"timeoutSecs", nullptr}}, R"({"ok":true,"value":true})"},
        {"start_docker", {}, R"({"ok":true,"value":"Docker Desktop starting..."})"},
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
        {"configure_docker_mirror", {{"mirrorUrl", "https://mirror.example"}}, R"({"ok":true,"value":null})"},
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
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, c.body);
    }
    auto mirrors = panel.invoke("get_china_mirrors");
    EXPECT_EQ(mirrors["value"].size(), 3u);
    EXPECT_EQ(mirrors["value"][0]["name"], "阿里云");
    auto instructions = panel.invoke("get_docker_install_instructions");
    EXPECT_TRUE(instructions["value"].get<std::string>().starts_with("Install Docker Desktop for Windows:\n1. Download from "));
    EXPECT_EQ(panel.invoke("wait_for_docker", {{"timeoutSecs", "5"}})["error"],
              "invalid args `timeoutSecs` for command `wait_for_docker`: invalid type: string \"5\", expected u64");

    // The builds ran in the fallback core directory the first command created.
    for (const auto& call : calls()) {
        if (call["verb"] == "build") {
            EXPECT_EQ(call["cwd"], core.string());
        }
    }
}

}  // namespace
}  // namespace kestrun::sandbox

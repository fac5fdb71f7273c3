/*
 * Checks the registry mirror functions in a scratch home with a fake curl: the mirror list,
 * merging an address into daemon.json, refusing bad addresses, and judging the network by connect
 * time. configure_docker_mirror is called in two ways: with an address alone it works on the file
 * in the scratch home, and with a DockerDaemonConfig it works on a path the test picks, which is
 * how the privileged write is reached without touching the real /etc. File tests put content in
 * place, call it, then compare what is on disk. Network cases set curl's answer before the call
 * and rebuild the environment in between, so that answers and recorded calls do not carry over.
 */
#include "platform/process_id.h"
#include "sandbox/docker/mirrors.h"
#include "sandbox/docker_fixture.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

class MirrorsTest : public testing::DockerEnv {
public:
    fs::path daemon_json() const { return home() / ".docker/daemon.json"; }
};

TEST_F(MirrorsTest, TheThreeMirrorsInOrderWithTheirAddressSettings) {
    // One address is overridden to show that the setting is read when the list is built; the other
    // two keep their defaults.
    setenv("KESTRUN_DOCKER_MIRROR_TENCENT_URL", "https://tencent.example", 1);
    ordered_json rows = ordered_json::array();
    for (const auto& m : china_mirrors()) rows.push_back(m.to_json());
    unsetenv("KESTRUN_DOCKER_MIRROR_TENCENT_URL");
    EXPECT_EQ(rows.dump(), R"([{"name":"阿里云","url":"https://registry.cn-hangzhou.aliyuncs.com"},)"
                           R"({"name":"腾讯云","url":"https://tencent.example"},)"
                           R"({"name":"网易","url":"https://hub-mirror.c.163.com"}])");
}

TEST_F(MirrorsTest, WithoutAFolderTheFileHoldsOnlyTheMirror) {
    ASSERT_TRUE(configure_docker_mirror("https://mirror.example"));
    // Compared as bytes: two-space indentation and no newline at the end.
    EXPECT_EQ(testing::slurp(daemon_json()), "{\n  \"registry-mirrors\": [\n    \"https://mirror.example\"\n  ]\n}");
}

TEST_F(MirrorsTest, TheMirrorListIsReplacedAndEverythingElseKept) {
    testing::write_text(daemon_json(),
                        R"({"registry-mirrors":["https://a.example","https://b.example"],"debug":true,"dns":["8.8.8.8"]})");
    ASSERT_TRUE(configure_docker_mirror("https://mirror.example/"));
    // Both sides are parsed, so key order and spacing do not count. The old list of two is
    // replaced, not extended, and the trailing slash of the address is kept as given.
    EXPECT_EQ(json::parse(testing::slurp(daemon_json())),
              json::parse(R"({"debug":true,"dns":["8.8.8.8"],"registry-mirrors":["https://mirror.example/"]})"));
}

TEST_F(MirrorsTest, RefusedAddressesWriteNothing) {
    const char* refused[] = {"",
                             "http://mirror.example",
                             "https://",
                             "https:///path",
                             "https://:443",
                             "mirror.example",
                             "https://mirror.example/a b",
                             "https://mirror.example\n",
                             "https://mirror.example\t",
                             "https://mirror\u3000example",
                             "ftp://mirror.example"};
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(configure_docker_mirror(url), std::unexpected("Invalid mirror URL: " + std::string(url)));
        // Not even the folder may appear, so the address has to be checked before anything is
        // created.
        EXPECT_FALSE(fs::exists(home() / ".docker"));
    }
    // Asked of the predicate directly, which writes no file; a port and a path are both allowed.
    for (const char* url : {"https://mirror.example", "https://m.example:5000/v2"}) {
        EXPECT_TRUE(is_acceptable_mirror_url(url)) << url;
    }
}

TEST_F(MirrorsTest, AnUnusableFileIsLeftAsItIs) {
    struct Case {
        const char* name;
        std::string content;
        std::string error_start;
    };
    // The byte 0xff cannot occur in UTF-8, and such a file counts as a read failure, not a parse
    // failure. Only the start of each error is fixed, as the rest is detail about the cause.
    const Case cases[] = {
        {"not JSON", "{ \"debug\": tru", "Failed to parse Docker config: "},
        {"not an object", "[\"https://a.example\"]", "Failed to parse Docker config: "},
        {"not UTF-8", "{\"a\":\"\xff\"}", "Failed to read Docker config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_text(daemon_json(), c.content);
        auto done = configure_docker_mirror("https://mirror.example");
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
        EXPECT_EQ(testing::slurp(daemon_json()), c.content);
    }
    // A folder in the file's place makes reading fail for root too, which taking away permissions
    // would not.
    fs::remove(daemon_json());
    fs::create_directories(daemon_json());
    auto done = configure_docker_mirror("https://mirror.example");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Failed to read Docker config: ")) << done.error();
}

TEST_F(MirrorsTest, ChinaNetworkIsFastBelowOneSecondOfConnectTime) {
    struct Case {
        const char* name;
        std::optional<Answer> curl;  // none: no curl
        bool expected;
    };
    // The limit is strict: 0.999 is fast, 1.0 is not. The failed curl prints 0.000000, which would
    // pass as very fast if its exit status were ignored, and "0.5s" shows that the whole text must
    // be a number.
    const Case cases[] = {
        {"0.999", Answer{"0.999"}, true},
        {"1.0", Answer{"1.0"}, false},
        {"1.000000", Answer{"1.000000"}, false},
        {"blanks around", Answer{" 0.021345\n"}, true},
        {"curl failed", Answer{"0.000000", 28}, false},
        {"not a number", Answer{"fast"}, false},
        {"number with text", Answer{"0.5s"}, false},
        {"empty", Answer{""}, false},
        {"no curl", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment for each case, so that no earlier answer or recorded call is left
        // over.
        TearDown();
        SetUp();
        if (c.curl) answer("curl", *c.curl);
        else remove_program("curl");
        EXPECT_EQ(detect_china_network(), c.expected);
    }
    // Both texts can parse as floating-point values, and minus infinity is below one second, so a
    // bare comparison would not be enough.
    EXPECT_FALSE(is_fast_connect_time("nan"));
    EXPECT_FALSE(is_fast_connect_time("-inf"));

    // Started afresh so that calls().at(0) below is this probe; it also brings back the curl
    // removed by the last case.
    TearDown();
    SetUp();
    setenv("KESTRUN_CHINA_NETWORK_PROBE_URL", "https://probe.example/x", 1);
    (void)detect_china_network();
    unsetenv("KESTRUN_CHINA_NETWORK_PROBE_URL");
    EXPECT_EQ(calls().at(0)["args"], json({"-s", "--connect-timeout", "2", "-o", "/dev/null", "-w", "%{time_connect}",
                                           "https://probe.example/x"}));
}

TEST_F(MirrorsTest, EachSystemItsDaemonFileAndWhatToDoNext) {
    // With the override unset, the path depends on the flavour alone.
    unsetenv("KESTRUN_DOCKER_DAEMON_CONFIG_PATH");
    auto desktop = docker_daemon_config(DockerFlavour::Desktop);
    ASSERT_TRUE(desktop) << desktop.error();
    EXPECT_EQ(desktop->path, daemon_json());
    auto answered = configure_docker_mirror("https://mirror.example", *desktop);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, std::nullopt) << "Docker Desktop answers nothing";
    // This configuration is only inspected, not written through, because its path is the machine's
    // own /etc.
    auto engine = docker_daemon_config(DockerFlavour::Engine);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(engine->path, fs::path("/etc/docker/daemon.json"));
    // Compared with the current user, so the check holds whether or not the tests run as root.
    EXPECT_EQ(engine->needs_privilege, !platform::running_as_superuser());
    EXPECT_EQ(engine->restart_hint, "sudo systemctl restart docker");
}

// Not root: the merged file is put in place by `install` run through sudo or pkexec
// (here directly, as the tests are root), keeping what was there.
TEST_F(MirrorsTest, ASystemFileIsWrittenThroughTheElevatedRoad) {
    // The real install program is linked among the fakes, so the content and mode checked below
    // come from an actual installation.
    fs::create_symlink("/usr/bin/install", bin() / "install");
    const auto file = root / "etc/docker/daemon.json";
    // Privilege is declared necessary, which selects the staged copy, while AptAccess::Direct runs
    // the command without sudo or pkexec.
    DockerDaemonConfig config{file, true, AptAccess::Direct, "sudo systemctl restart docker"};
    auto done = configure_docker_mirror("https://mirror.example", config);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "Registry mirror saved to " + file.string() + ". Restart Docker to use it: sudo systemctl restart docker");
    testing::write_text(file, R"({"debug":true,"registry-mirrors":["https://old.example"]})");
    ASSERT_TRUE(configure_docker_mirror("https://mirror.example/v2", config));
    EXPECT_EQ(json::parse(testing::slurp(file)), json::parse(R"({"debug":true,"registry-mirrors":["https://mirror.example/v2"]})"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    EXPECT_TRUE(fs::is_empty(panel_temp())) << "the staged copy is removed";

    testing::write_text(file, "{ broken");
    auto refused = configure_docker_mirror("https://mirror.example", config);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to parse Docker config: ")) << refused.error();
    EXPECT_EQ(testing::slurp(file), "{ broken");

    // Read with the depth limit: writing such a value out again would recurse past the stack.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The brackets balance, so this is valid JSON, and the refusal comes from its depth of over
    // 100000 levels, not from its syntax.
    testing::write_text(file, deep);
    EXPECT_EQ(configure_docker_mirror("https://mirror.example", config).error(),
              "Failed to parse Docker config: JSON nested deeper than 512 levels");
    EXPECT_EQ(testing::slurp(file), deep);
}

}  // namespace
}  // namespace kestrun::sandbox

// Start, stop, restart, logs and removal of one container, against the fake docker.
#include <gtest/gtest.h>

#include "config/container_dir.h"
#include "gateway/run_mode.h"
#include "sandbox/docker/lifecycle.h"
#include "sandbox/docker_fixture.h"
#include "shell/events.h"

namespace kestrun::sandbox {
namespace {

using testing::write_text;

// Runs the lifecycle functions with the start wait set to 0 ms. The variable is process-wide, so
// it is removed again after each test.
class LifecycleTest : public testing::DockerEnv {
protected:
    void SetUp() override {
        DockerEnv::SetUp();
        setenv("KESTRUN_CONTAINER_START_WAIT_MS", "0", 1);
    }
    void TearDown() override {
        unsetenv("KESTRUN_CONTAINER_START_WAIT_MS");
        DockerEnv::TearDown();
    }
    // Arguments of the latest docker call. At least one call must have been recorded, because
    // back() on an empty list is undefined.
    json last_args() const { return calls().back()["args"]; }
    App app;
};

TEST_F(LifecycleTest, EachCommandsCallAndAnswer) {
    answer("logs", {"\n  line 1\nline 2  \n", 0, "container stderr"});
    // The arguments are those of the last call a function makes, which matters for removal: it
    // inspects the container before it runs rm. A tail of 0 is passed on as "0" rather than
    // dropped.
    struct Case {
        std::function<Result<std::string>()> run;
        json args;
        std::string answer;
    } cases[] = {
        {[&] { return start_container(app, "ab12"); }, {"start", "ab12"}, "Container started"},
        {[] { return stop_container("ab12"); }, {"stop", "ab12"}, "Container stopped"},
        {[] { return restart_container("my.box_1-a"); }, {"restart", "my.box_1-a"}, "Container restarted"},
        {[] { return container_logs("ab12", 200); }, {"logs", "--tail", "200", "ab12"}, "line 1\nline 2"},
        {[] { return container_logs("ab12", 0); }, {"logs", "--tail", "0", "ab12"}, "line 1\nline 2"},
        {[] { return remove_container("ab12", false); }, {"rm", "ab12"}, "Container removed"},
        {[] { return remove_container("ab12", true); }, {"rm", "-f", "ab12"}, "Container removed"},
    };
    for (const auto& c : cases) {
        auto answer = c.run();
        ASSERT_TRUE(answer) << c.args.dump() << answer.error();
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(last_args(), c.args);
    }
}

TEST_F(LifecycleTest, RefusedIdsRunNothing) {
    // A leading dash would be read by docker as an option. Dot, underscore and dash are accepted
    // later in an id, as in "my.box_1-a" above, but not as its first character. The last entry
    // makes sure a trailing newline is not overlooked.
    for (const char* id : {"-f", "--help", "", "a b", "_x", ".x", "ab/cd", "ab;rm", "ab\n"}) {
        const auto expected = std::string("Invalid container id: ") + id;
        EXPECT_EQ(start_container(app, id).error(), expected);
        EXPECT_EQ(stop_container(id).error(), expected);
        EXPECT_EQ(restart_container(id).error(), expected);
        EXPECT_EQ(container_logs(id, 1).error(), expected);
        EXPECT_EQ(remove_container(id, true).error(), expected);
    }
    // The id is checked before docker is called and before start touches the run mode, so neither
    // leaves a trace.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(gateway::read_run_mode(), gateway::RunMode::Native);
}

TEST_F(LifecycleTest, StartRecordsContainerModeAndWritesTheOldModeBackOnRefusal) {
    write_text(home() / ".drumvale/.panel-run-mode", "sandbox");
    // The part after @ limits this reply to the id "bad", so the later start of "good" succeeds.
    answer("start@bad", {"", 1, "Error: No such container: bad"});
    EXPECT_EQ(start_container(app, "bad").error(), "Command failed: Error: No such container: bad\n");
    // The earlier mode was Sandbox, so this tells a true restore from a fall back to Native.
    EXPECT_EQ(gateway::read_run_mode(), gateway::RunMode::Sandbox);

    ASSERT_TRUE(start_container(app, "good"));
    EXPECT_EQ(gateway::read_run_mode(), gateway::RunMode::Container);
    // Stop and restart leave the mode as it is, also on failure.
    write_text(home() / ".drumvale/.panel-run-mode", "native");
    fail("stop");
    fail("restart");
    EXPECT_EQ(stop_container("good").error(), "Command failed: failed\n");
    EXPECT_EQ(restart_container("good").error(), "Command failed: failed\n");
    EXPECT_EQ(gateway::read_run_mode(), gateway::RunMode::Native);
}

TEST_F(LifecycleTest, RemovalDeletesTheContainersTokenEntries) {
    const auto tokens = home() / ".drumvale/.panel-tokens.json";
    const std::string all = R"({"docker-drumvale-gateway-1":"a","drumvale-gateway":"b","other":"c"})";
    // Docker reports names with a leading slash, which has to go before the name can match a token
    // entry.
    answer("inspect@ab12", {"/docker-drumvale-gateway-1\n"});
    answer("inspect@cd34", {"/other\n"});

    // Docker refuses a running container without force: the entries stay.
    write_text(tokens, all);
    // Applies to the first rm only; the forced removal further down gets the normal success.
    answer("rm.1", {"", 1, "cannot remove a running container"});
    EXPECT_EQ(remove_container("ab12", false).error(), "Command failed: cannot remove a running container\n");
    EXPECT_EQ(config::read_container_token("drumvale-gateway"), "b");

    ASSERT_TRUE(remove_container("ab12", true));
    // Two entries go for one container: the one under its full name and the one under the gateway
    // service's name, "drumvale-gateway".
    EXPECT_EQ(json::parse(testing::slurp(tokens)), json({{"other", "c"}}));
    // The inspection is the call before rm. The order matters, because a removed container can no
    // longer be asked for its name.
    EXPECT_EQ(calls()[calls().size() - 2]["args"], json({"inspect", "--format", "{{.Name}}", "ab12"}));

    // Another container loses only its own entry; a failed inspection removes none.
    write_text(tokens, all);
    ASSERT_TRUE(remove_container("cd34", false));
    EXPECT_EQ(json::parse(testing::slurp(tokens)), json({{"docker-drumvale-gateway-1", "a"}, {"drumvale-gateway", "b"}}));
    // Without a name no entry can be matched, yet the removal itself still succeeds.
    fail("inspect");
    ASSERT_TRUE(remove_container("ef56", false));
    EXPECT_EQ(config::read_container_token("drumvale-gateway"), "b");
}

}  // namespace
}  // namespace kestrun::sandbox

/*
 * Drives run_offline_install() from start to end and judges it by what it leaves behind: its
 * result, the progress events it sent and the calls the fake docker wrote down. Each test first
 * lays out resources, the image archive or scripted docker answers, and only then starts the
 * install. The events are reduced to "step progress" strings, so that order can be checked by
 * position. The cases cover a full run, a stopped docker, a failed image load, a held install lock
 * and early failures.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "install/install_lock.h"
#include "install/paths.h"
#include "install/progress.h"
#include "install/setup_fixture.h"
#include "setup/offline_install.h"

namespace kestrun::setup {
namespace {

using namespace install;  // the installers and the fixture the set-up road is built on

using namespace std::chrono_literals;
using testing::Seen;
using testing::write_text;

// The node site is up before each test, but no bundled resources are there yet: a test adds them
// with make_resources() and make_image(), so leaving a call out is itself a case.
class OfflineInstallTest : public testing::SetupEnv {
protected:
    void SetUp() override {
        SetupEnv::SetUp();
        start_node_site();
    }
    NodeInstallOptions node() {
        NodeInstallOptions options;
        options.probe = ProbeLimits{1000ms, 1000ms};
        return options;
    }
    void make_image() { write_text(resources / "docker/drumvale-image.tar.gz", "image"); }
    // The image loads the fake docker was asked for.
    int loads() const {
        std::istringstream in(testing::slurp(docker_scenario() / "calls.jsonl"));
        int count = 0;
        // The log holds one JSON object per line, and the comparison adds 1 for a "load" call and
        // 0 for another verb.
        for (std::string line; std::getline(in, line);) count += json::parse(line)["verb"] == "load";
        return count;
    }
    std::vector<Seen> install_events() const { return testing::progress_events(*events, "install-progress"); }
    // The (step, progress) pairs of the events, nested ones included.
    std::vector<std::string> steps_seen() const {
        std::vector<std::string> out;
        // An event of step "node" at 10 becomes "node 10".
        for (const auto& e : install_events()) out.push_back(e.step + " " + std::to_string(e.progress));
        return out;
    }

};

TEST_F(OfflineInstallTest, DockerRunning_InstallsAllAndLoadsTheImageBetweenItsOwnStages) {
    make_resources();
    make_image();
    ASSERT_TRUE(run_offline_install(app(), node()));
    EXPECT_TRUE(bundled_files_ready());
    EXPECT_EQ(loads(), 1);
    const auto seen = steps_seen();
    // Gives the position of the first match. A step that was never sent gets seen.size(), which is
    // behind every real position, so it cannot pass as the earlier one of a pair.
    auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
    // The own stages in order, with the installers' events nested between them.
    EXPECT_EQ(seen.front(), "start 0");
    EXPECT_LT(at("node 10"), at("node 100"));
    EXPECT_LT(at("node 100"), at("drumvale 40"));
    EXPECT_LT(at("drumvale 40"), at("drumvale 100"));
    EXPECT_LT(at("drumvale 100"), at("docker 70"));
    EXPECT_LT(at("docker 70"), at("docker 100"));
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"config 90", "complete 100"}));
    EXPECT_EQ(install_events().back(), (Seen{"complete", 100, "Installation complete!"}));
    // The raw text is compared here because parsed JSON would hide the order of the keys.
    EXPECT_EQ(events->texts().back().second, R"({"step":"complete","progress":100,"message":"Installation complete!","completed":true,"error":null})");
}

TEST_F(OfflineInstallTest, DockerStopped_SendsNoDockerEvent) {
    make_resources();
    make_image();
    // The image archive is in place, so the missing load comes from docker's failed "info" answer
    // and not from a missing file.
    docker_answer("info", 1, "Cannot connect to the Docker daemon");
    ASSERT_TRUE(run_offline_install(app(), node()));
    EXPECT_EQ(loads(), 0);
    for (const auto& e : install_events()) EXPECT_NE(e.step, "docker");
    EXPECT_EQ(steps_seen().back(), "complete 100");
}

TEST_F(OfflineInstallTest, FailedLoad_IsReportedAsSkippedWithItsErrorAndTheInstallGoesOn) {
    make_resources();
    make_image();
    docker_answer("load", 1, "no space left");
    ASSERT_TRUE(run_offline_install(app(), node()));
    const auto all = events->events();
    // Progress 80 marks the skipped load, while 70 and 100 are the docker events of a run that
    // loads the image.
    auto skipped = std::find_if(all.begin(), all.end(), [](const auto& e) {
        return e.first == "install-progress" && e.second["progress"] == 80;
    });
    ASSERT_NE(skipped, all.end());
    EXPECT_EQ(skipped->second, json::parse(R"({"step":"docker","progress":80,
        "message":"Docker image skipped: Docker load failed: no space left","completed":true,
        "error":"Docker load failed: no space left"})"));
    const auto seen = steps_seen();
    // With "docker 80" directly before "config 90", no "docker 100" can follow the failed load.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
              (std::vector<std::string>{"docker 80", "config 90", "complete 100"}));
}

TEST_F(OfflineInstallTest, WaitsForAnotherInstallerHoldingTheInstallLock) {
    make_resources();
    // The optional lets the test give the lock back at a chosen moment, by reset(), instead of at
    // the end of the scope.
    auto held = std::make_optional(InstallLock::acquire(app_data_dir()));
    ASSERT_TRUE(*held);
    // Keep returning checks such as ASSERT out of the stretch up to held.reset(). Leaving early
    // would destroy this future first, and its destructor waits for the thread while the lock is
    // still held.
    auto running = std::async(std::launch::async, [&] { return run_offline_install(app(), node()); });
    EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(install_events().empty());
    held.reset();
    ASSERT_TRUE(running.get());
    EXPECT_EQ(install_events().front(), (Seen{"start", 0, "Starting offline installation..."}));
}

TEST_F(OfflineInstallTest, Failures_EndTheCallWithTheFailingStepsText) {
    auto done = run_offline_install(app(), node());  // no packaged resources at all
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "No bundled resources found");
    // Without resources the call ends before even "start 0" is sent.
    EXPECT_TRUE(install_events().empty());

    make_resources();
    site->server.remove(site->checksums_path());  // the runtime cannot be had
    done = run_offline_install(app(), node());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("No valid SHA-256 digest is available")) << done.error();
    const auto seen = steps_seen();
    // The second failure comes later than the first: the install has started and stops within the
    // node step, so no "drumvale" event may follow.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), (std::vector<std::string>{"start 0", "node 10"}));
    for (const auto& e : install_events()) EXPECT_NE(e.step, "drumvale");
    EXPECT_EQ(loads(), 0);
}

}  // namespace
}  // namespace kestrun::setup

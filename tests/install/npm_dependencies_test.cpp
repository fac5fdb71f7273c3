/*
 * Exercises the npm installation of the drumvale package in a scratch data home, with the
 * machine's node running a scripted npm instead of the real one. A test writes a control JSON that
 * sets how `ci` and `rebuild` behave, calls the installer or only its check, and then compares the
 * returned error, the emitted progress and log events, the recorded npm runs and the files left in
 * the package folder. Two files there carry state from one run to the next: a time marker, and a
 * completion mark holding the digest of the lock file. Options, environment and control file must
 * be set before the install call, while runs and events pile up over all installs of one test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "install/download.h"
#include "install/install_lock.h"
#include "install/node_runtime.h"
#include "install/npm_dependencies.h"
#include "install/paths.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "install_fixture.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace kestrun::install {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

// The order matters: the dependency check names the first missing package, and the case that
// creates only the first four relies on zod being last.
const std::vector<std::string> kCritical = {"dotenv", "express", "ws", "commander", "zod"};

// One decoded `install-progress` event. The error stays a json value so that a null can be told
// from a message.
struct Progress {
    uint32_t progress;
    std::string message;
    bool completed;
    json error;
};

// Sets access and modification time in whole seconds. ASSERT_EQ returns from this helper only, so
// a failed utime is recorded but the calling test carries on.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    struct utimbuf times {seconds, seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// The gateway folder and the private runtime under a scratch install root, the runtime
// being the machine's node running a fake npm entry script that records its runs.
class NpmDependencies : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        auto path = platform::env("PATH");
        auto node = platform::find_program("node", path.value_or("/usr/bin:/bin"));
        // Skipping in SetUp returns at once and keeps the test body from running, so no test sees
        // the half-built fixture.
        if (!node) GTEST_SKIP() << "no node on this machine";
        real_node_ = *node;
        fs::create_directories(bundled_node_exe().parent_path());
        fs::create_symlink(real_node_, bundled_node_exe());
        fs::create_directories(bundled_npm_cli().parent_path());
        fs::copy_file(fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes/npm-cli.js", bundled_npm_cli());
        write_text(package_dir() / "package.json", R"({"name": "drumvale"})");
        // The lock file has to exist for lock_file_digest() to yield a value, which
        // mark_complete() dereferences without a check.
        write_text(package_dir() / "package-lock.json", R"({"lockfileVersion": 3})");

        resources_ = root / "resources";
        control_ = root / "npm-control.json";
        runs_file_ = root / "npm-runs.jsonl";
        // These variables reach the fake npm through the environment of the child process: one
        // names the file it reads its behaviour from, the other the file it logs its runs to.
        setenv("FAKE_NPM_CONTROL", control_.c_str(), 1);
        setenv("FAKE_NPM_LOG", runs_file_.c_str(), 1);
        setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", "https://registry.example.test/", 1);
        // By default `npm ci` creates the five critical packages, and `rebuild` has no special
        // behaviour.
        control(json{{"ci", {{"create", kCritical}}}});

        options_.install_timeout_seconds = 30;
        options_.rebuild_timeout_seconds = 30;
        options_.probe = ProbeLimits{500ms, 200ms};
        // Nothing exists under this folder or under exe_dir at first, so a lost lock file can be
        // recovered only after a test has written a copy there.
        options_.resource_dir = [this](const App&) -> Result<fs::path> { return resources_; };
        options_.exe_dir = root / "exe";
        // Stands in for the self-reference step. Looking for zod at the moment of the call shows
        // whether npm had already filled node_modules, and the returned status lets a test make
        // the step fail.
        options_.self_reference = [this](const App&, const fs::path& dir) -> Status {
            self_reference_calls_.push_back(dir);
            self_reference_saw_packages_ = fs::exists(dir / "node_modules/zod");
            return self_reference_result_;
        };
    }

    fs::path package_dir() const { return data_home() / "Kestrun/drumvale"; }
    // Whether this marker counts as recent depends on its modification time and not its text: the
    // pre-clean test writes just "x" and sets the time.
    fs::path marker() const { return package_dir() / ".deps_installed_at"; }
    // Compared by content: it must equal the digest of the present package-lock.json.
    fs::path completion_mark() const { return package_dir() / kDepsCompleteMarkName; }
    // The mark a finished installation leaves for the lock file as it is now.
    void mark_complete() { write_text(completion_mark(), *lock_file_digest()); }
    // Turns the check into a plain string, where empty means that the dependencies passed.
    std::string check_error() const {
        auto verified = verify_drumvale_dependencies();
        return verified ? std::string() : verified.error();
    }
    // Replaces the whole control file, so a subcommand left out of the new value loses the
    // behaviour set for it before.
    void control(const json& value) { write_text(control_, value.dump()); }

    Status install(std::optional<bool> china) { return install_drumvale_dependencies(app_, china, options_); }

    // Parses the log of the fake npm, one JSON object per line in the order of the runs. The log
    // grows over several installs, so a test that installs repeatedly has to remember the earlier
    // count.
    std::vector<json> runs() const {
        std::vector<json> out;
        std::istringstream lines(slurp(runs_file_));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) out.push_back(json::parse(line));
        }
        return out;
    }
    // Picks the progress events out of everything emitted so far, in order, and checks on the way
    // that each belongs to the dependencies step.
    std::vector<Progress> progress() const {
        std::vector<Progress> out;
        for (const auto& [name, payload] : events_->events()) {
            if (name != "install-progress") continue;
            EXPECT_EQ(payload["step"], "dependencies");
            out.push_back({payload["progress"].get<uint32_t>(), payload["message"], payload["completed"],
                           payload["error"]});
        }
        return out;
    }
    std::vector<std::string> log_lines() const { return testing::log_messages(*events_); }
    bool logged(const std::string& line) const {
        for (const auto& l : log_lines()) {
            if (l == line) return true;
        }
        return false;
    }
    // For lines that end in a duration or a process id, which a test cannot know beforehand.
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& l : log_lines()) {
            if (l.starts_with(prefix)) return true;
        }
        return false;
    }

    fs::path real_node_;
    fs::path control_;
    fs::path runs_file_;
    fs::path resources_;
    // Must stay declared before app_: members are initialised in declaration order, and app_ is
    // built from this pointer.
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
    App app_{events_};
    NpmInstallOptions options_;
    std::vector<fs::path> self_reference_calls_;
    bool self_reference_saw_packages_ = false;
    Status self_reference_result_;
};

TEST_F(NpmDependencies, RunsNpmCiOnThePrivateRuntimeThenRebuildsAndMarks) {
    // With the launcher and the dist entry in place only the dependencies are lacking, so
    // bundled_install_complete() turning from false to true is the work of the installation alone.
    write_text(data_home() / "Kestrun/bin/drumvale", "#!/bin/sh\n");
    write_text(package_dir() / "dist/index.js", "");
    EXPECT_FALSE(bundled_install_complete());

    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();

    const auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["argv"], json({"ci", "--omit=dev", "--ignore-scripts", "--legacy-peer-deps"}));
    EXPECT_EQ(all[1]["argv"], json({"rebuild", "sharp"}));
    for (const auto& run : all) {
        // The expected side is made canonical because a process reports its working directory with
        // symlinks resolved.
        EXPECT_EQ(fs::path(run["cwd"].get<std::string>()), fs::canonical(package_dir()));
        const std::string path = run["path"];
        // The private runtime's folder has to come first in PATH so that a `node` started by npm's
        // children is found there before the machine's. The colon in the comparison makes it a
        // whole entry, not just a common prefix.
        EXPECT_TRUE(path.starts_with(bundled_node_exe().parent_path().string() + ":")) << path;
        EXPECT_EQ(fs::path(run["script"].get<std::string>()), fs::canonical(bundled_npm_cli()));
    }

    // The self-reference is rebuilt after npm has replaced node_modules.
    ASSERT_EQ(self_reference_calls_.size(), 1u);
    EXPECT_EQ(self_reference_calls_[0], package_dir());
    EXPECT_TRUE(self_reference_saw_packages_);

    // With the preference given there is no detection step, hence no event at 15.
    const auto events = progress();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].progress, 10u);
    EXPECT_EQ(events[0].message, "Installing Drumvale dependencies...");
    EXPECT_EQ(events[1].progress, 20u);
    EXPECT_EQ(events[1].message, "Downloading dependencies...");
    EXPECT_EQ(events[2].progress, 100u);
    EXPECT_EQ(events[2].message, "Dependencies installed successfully");
    EXPECT_TRUE(events[2].completed);
    EXPECT_TRUE(events[2].error.is_null());

    // regex_match has to cover the whole file, so even a trailing newline would fail. The fraction
    // of a second may be absent or have 3, 6 or 9 digits, as in 2026-01-01T00:00:00.123+00:00.
    EXPECT_TRUE(std::regex_match(slurp(marker()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << slurp(marker());
    EXPECT_TRUE(deps_marker_recent());
    EXPECT_TRUE(bundled_install_complete());
    EXPECT_TRUE(logged("[Install] package-lock.json exists=true, using `npm ci`"));
    EXPECT_TRUE(logged("[Install] Rebuilding native packages: [\"sharp\"]"));
    EXPECT_TRUE(logged_prefix("[Install] npm install completed OK in "));
    EXPECT_TRUE(logged_prefix("[Install] Total install_drumvale_dependencies took "));
}

TEST_F(NpmDependencies, ChinaPreferenceChoosesRegistryAndProbe) {
    struct Case {
        std::optional<bool> china;
        std::vector<uint32_t> steps;
        std::string message_at_20;
        bool registry;
    };
    // With no preference the probe asks a mirror that refuses: not China.
    const Case cases[] = {
        {true, {10, 20, 100}, "Downloading dependencies (using China mirror)...", true},
        {false, {10, 20, 100}, "Downloading dependencies...", false},
        {std::nullopt, {10, 15, 20, 100}, "Downloading dependencies...", false},
    };
    for (const auto& c : cases) {
        // The variable stays changed for the rest of the loop, so the case without a preference
        // must come last. Placed earlier, it would make the mirror case see the loopback address
        // as its registry.
        if (!c.china) setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", "http://127.0.0.1:1", 1);
        // Both records are cumulative, so the counts taken here are the indexes of this round's
        // first npm run, which is `ci`, and of its first event.
        const auto runs_before = runs().size();
        const auto events_before = progress().size();
        // An installation that is already complete does not stop a new call: npm runs again in
        // every round, which is why all[runs_before] exists.
        ASSERT_TRUE(install(c.china));
        auto all = runs();
        const auto& argv = all[runs_before]["argv"];
        EXPECT_EQ(argv.back() == "--registry=https://registry.example.test", c.registry) << argv;
        // The four fixed arguments are `ci`, `--omit=dev`, `--ignore-scripts` and
        // `--legacy-peer-deps`; the registry makes a fifth.
        EXPECT_EQ(argv.size(), c.registry ? 5u : 4u);
        auto events = progress();
        std::vector<uint32_t> steps;
        for (size_t i = events_before; i < events.size(); ++i) {
            steps.push_back(events[i].progress);
            if (events[i].progress == 20) {
                EXPECT_EQ(events[i].message, c.message_at_20);
            }
            if (events[i].progress == 15) {
                EXPECT_EQ(events[i].message, "Detecting network location...");
            }
        }
        EXPECT_EQ(steps, c.steps);
    }
}

TEST_F(NpmDependencies, MissingPiecesStopBeforeNpmWithoutEvents) {
    struct Case {
        const char* name;
        fs::path removed;
        std::string error;
    };
    const Case cases[] = {
        {"package.json", package_dir() / "package.json",
         "Drumvale package.json not found. Please reinstall the application."},
        {"node", bundled_node_exe(), "Bundled Node.js not found. Please reinstall the application."},
    };
    for (const auto& c : cases) {
        // Each piece is moved aside and put back, so exactly one is missing per case. For node
        // this renames the symlink itself and leaves the machine's binary alone.
        const auto saved = root / "saved";
        fs::rename(c.removed, saved);
        auto installed = install(false);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_TRUE(progress().empty()) << c.name;
        fs::rename(saved, c.removed);
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(NpmDependencies, ALostLockFileIsRecoveredOrRefused) {
    const auto lock = package_dir() / "package-lock.json";
    const auto from_resources = resources_ / "drumvale/package/package-lock.json";
    // The two sources are laid out differently: the path from resource_dir is used as it is, while
    // exe_dir gets a `resources` level added.
    const auto from_exe_dir = root / "exe/resources/drumvale/package/package-lock.json";

    fs::remove(lock);
    auto refused = install(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "package-lock.json not found and could not be recovered from app resources. Please reinstall the "
              "application.");
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(logged("[Install] Could not recover package-lock.json \u2014 cannot install without git"));

    // Plain text is enough here, since the file is copied as it stands and the fake npm does not
    // need a valid lock file.
    write_text(from_exe_dir, "exe dir lock");
    ASSERT_TRUE(install(false));
    EXPECT_EQ(slurp(lock), "exe dir lock");
    EXPECT_TRUE(logged("[Install] Recovered package-lock.json from exe dir (" + from_exe_dir.string() + ")"));

    // The copy in the exe dir is still there, so getting the text of the other one proves that the
    // resource folder is tried first.
    fs::remove(lock);
    write_text(from_resources, "resources lock");
    ASSERT_TRUE(install(false));
    EXPECT_EQ(slurp(lock), "resources lock");
    EXPECT_TRUE(logged("[Install] Recovered package-lock.json from resources (" + from_resources.string() + ")"));
    // A recovered lock file leads to `npm ci` like one that was never lost, so no run may have
    // fallen back to another install command.
    for (const auto& run : runs()) {
        if (run["argv"][0] != "rebuild") {
            EXPECT_EQ(run["argv"][0], "ci");
        }
    }
}

TEST_F(NpmDependencies, PreCleanKeepsOnlyATreeMarkedRecently) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> marker_age;  // negative: in the future
        bool kept;
    };
    // The window is five minutes, 300 s: an age of 100 s is inside and 400 s outside. A marker
    // slightly ahead of the clock still counts, but one an hour ahead does not, or a wrong clock
    // could keep a stale tree for long.
    const Case cases[] = {
        {"no marker", std::nullopt, false},
        {"marker 100 s old", 100s, true},
        {"marker 400 s old", 400s, false},
        {"marker 2 s ahead", -2s, true},
        {"marker an hour ahead", -3600s, false},
    };
    control(json{{"ci", json::object()}});  // npm leaves node_modules as it finds it
    for (const auto& c : cases) {
        const auto stale = package_dir() / "node_modules/stale/index.js";
        write_text(stale, "old");
        std::error_code ec;
        // The previous round's installation wrote a marker, which has to go for the case without
        // one to hold wherever it stands in the list. The error_code overload keeps a missing file
        // from throwing.
        fs::remove(marker(), ec);
        if (c.marker_age) {
            write_text(marker(), "x");
            // Has to follow the write, which itself sets the modification time to now.
            set_mtime(marker(), std::chrono::system_clock::now() - *c.marker_age);
        }
        // The check the gateway start makes, before the installation rewrites the marker.
        EXPECT_EQ(deps_marker_recent(), c.kept) << c.name;
        ASSERT_TRUE(install(false)) << c.name;
        EXPECT_EQ(fs::exists(stale), c.kept) << c.name;
    }
    EXPECT_TRUE(logged(
        "[Install] Skipping node_modules pre-clean: npm ci ran recently (<5min), keeping existing packages"));
    EXPECT_TRUE(logged("[Install] node_modules removed successfully"));
}

TEST_F(NpmDependencies, NpmFailureCarriesAllOfItsErrorOutput) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "é!";  // 2000 characters, 3000 bytes
    control(json{{"ci", {{"exit", 1}, {"stderr", text}}}});
    auto installed = install(false);
    ASSERT_FALSE(installed);
    // The returned error and the final event carry the whole text; only the log line is shortened.
    EXPECT_EQ(installed.error(), "npm install failed: " + text);
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    // A failure ends the sequence with progress 0 and completed set, so completed alone does not
    // mean success and the error has to be read too.
    EXPECT_EQ(events.back().progress, 0u);
    EXPECT_EQ(events.back().message, "Failed to install dependencies");
    EXPECT_TRUE(events.back().completed);
    EXPECT_EQ(events.back().error, "npm install failed: " + text);
    // The log keeps 300 characters, not bytes: 150 pairs of two characters make 300 characters but
    // 450 bytes in UTF-8. Cutting at 300 bytes would leave only 100 pairs.
    std::string cut;
    for (int i = 0; i < 150; ++i) cut += "é!";
    EXPECT_TRUE(logged("[Install] npm install FAILED (exit=exit code: 1): " + cut));
    EXPECT_EQ(runs().size(), 1u);  // no rebuild
    EXPECT_TRUE(self_reference_calls_.empty());
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(NpmDependencies, AHungNpmIsKilledWithEverythingItStarted) {
    const auto pids = root / "npm-pids";
    // A fifo makes the test wait for npm: reading it blocks until a writer has opened it and ends
    // when the writers have closed it, so no polling for the process ids is needed.
    ASSERT_TRUE(testing::make_fifo(pids));
    // A finished installation moments ago (its packages stay: no pre-clean), then one
    // that hangs and is killed.
    for (const auto& name : kCritical) fs::create_directories(package_dir() / "node_modules" / name);
    // Set so that the final check can show the hung run took it back; without it that check would
    // fail for want of a mark anyway.
    mark_complete();
    write_text(marker(), "earlier");
    control(json{{"ci", {{"hang", true}, {"pidFile", pids.string()}}}});
    options_.install_timeout_seconds = 1;
    std::string reported;
    std::chrono::steady_clock::time_point limit_started;
    options_.before_limit = [&] {  // the limit counts once npm has started its grandchild
        reported = slurp(pids);
        limit_started = std::chrono::steady_clock::now();
    };
    auto installed = install(false);
    // The limit is 1 s, and 10 s leaves room for a slow machine. Reading the output to its end
    // would not return while a surviving grandchild keeps the pipe open.
    EXPECT_LT(std::chrono::steady_clock::now() - limit_started, 10s) << "npm's output, held by the grandchild, is not waited for";
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Failed to run npm install: Command timed out after 1s");
    const auto events = progress();
    EXPECT_EQ(events.back().message, "Failed to run npm install");
    EXPECT_EQ(events.back().error, "Failed to run npm install: Command timed out after 1s");
    EXPECT_TRUE(logged_prefix("[Install] Command TIMED OUT after 1s, killing PID "));

    std::istringstream in(reported);
    // The file holds npm's id first, then the grandchild's. If fewer than two numbers arrive,
    // grandchild stays 0 and the assertion below stops the test before it waits on a meaningless
    // id.
    pid_t npm = 0, grandchild = 0;
    in >> npm >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::wait_until_ended(npm));
    EXPECT_TRUE(testing::wait_until_ended(grandchild));
    EXPECT_FALSE(fs::exists(marker()));
    // Every package is there, but the installation never finished.
    EXPECT_TRUE(fs::exists(package_dir() / "node_modules/zod"));
    EXPECT_EQ(check_error(), "dependency installation did not complete");
}

TEST_F(NpmDependencies, RebuildProblemsNeverFailTheInstallation) {
    // Not turned into a fifo, unlike in the hung `ci` test: nobody reads these ids, and opening a
    // fifo for writing would block without a reader.
    const auto pids = root / "rebuild-pids";
    struct Case {
        json control;
        double limit;
    };
    // The two ways a rebuild can go wrong: it exits with an error well within its 30 s, or it
    // hangs until the 1 s limit ends it.
    const Case cases[] = {
        {{{"ci", {{"create", kCritical}}}, {"rebuild", {{"exit", 1}, {"stderr", "gyp: no compiler"}}}}, 30},
        {{{"ci", {{"create", kCritical}}}, {"rebuild", {{"hang", true}, {"pidFile", pids.string()}}}}, 1},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Without this the marker from the first round would satisfy the check in the second.
        fs::remove(marker(), ec);
        control(c.control);
        options_.rebuild_timeout_seconds = c.limit;
        auto installed = install(false);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_TRUE(fs::exists(marker()));
    }
    EXPECT_TRUE(logged("[Install] npm rebuild warnings: gyp: no compiler"));
    EXPECT_TRUE(logged("[Install] npm rebuild failed (non-fatal): Command timed out after 1s"));
    // The `[Rebuild]` tag tells this timeout from one of `npm ci`, which is logged under
    // `[Install]`.
    EXPECT_TRUE(logged_prefix("[Rebuild] Command TIMED OUT after 1s, killing PID "));
}

TEST_F(NpmDependencies, AFailedSelfReferenceFailsTheInstallation) {
    // npm itself succeeds here and puts every package in place, so the missing marker below shows
    // that it is written only after the self-reference step.
    self_reference_result_ = fail("cannot write plugin-sdk.js");
    auto installed = install(false);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Failed to rebuild the package self-reference: cannot write plugin-sdk.js");
    EXPECT_EQ(progress().back().error, installed.error());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(check_error(), "dependency installation did not complete");
}

TEST_F(NpmDependencies, OnlyAFinishedInstallationOfTheCurrentLockFileCounts) {
    // A finished installation passes the check.
    ASSERT_TRUE(install(false));
    EXPECT_EQ(check_error(), "");
    EXPECT_EQ(slurp(completion_mark()), *lock_file_digest());

    // A run that fails after npm has put the packages in place takes the mark back.
    control(json{{"ci", {{"create", kCritical}, {"exit", 1}, {"stderr", "ENOSPC: no space left on device"}}}});
    ASSERT_FALSE(install(false));
    EXPECT_TRUE(fs::exists(package_dir() / "node_modules/zod"));
    EXPECT_EQ(check_error(), "dependency installation did not complete");

    // A finished installation of another lock file does not count for this one.
    control(json{{"ci", {{"create", kCritical}}}});
    // A later successful run writes the mark anew, so a failure does not spoil the folder for
    // good.
    ASSERT_TRUE(install(false));
    EXPECT_EQ(check_error(), "");
    // The packages and the mark stay untouched; only the digest of the lock file changes, and that
    // alone makes the check fail.
    write_text(package_dir() / "package-lock.json", R"({"lockfileVersion": 3, "packages": {"": {"name": "new"}}})");
    EXPECT_EQ(check_error(), "package-lock.json changed since the dependencies were installed");
    EXPECT_FALSE(drumvale_dependencies_installed());
}

TEST_F(NpmDependencies, AnInstallationFromBeforeTheMarkStillCountsUntilTheNextRun) {
    // What an earlier release of the panel left: the packages and the time marker only.
    for (const auto& name : kCritical) fs::create_directories(package_dir() / "node_modules" / name);
    write_text(marker(), "2026-01-01T00:00:00+00:00");
    // No completion mark exists, yet the check passes because the time marker is there. The same
    // packages with neither file are refused, as the table of check cases shows.
    EXPECT_EQ(check_error(), "");

    // A run that breaks off takes the marker back with it.
    control(json{{"ci", {{"create", kCritical}, {"exit", 1}}}});
    // The packages are present again, but both marks are gone, so the folder no longer passes as
    // an older installation.
    ASSERT_FALSE(install(false));
    EXPECT_EQ(check_error(), "dependency installation did not complete");
}

TEST_F(NpmDependencies, ASecondInstallationThatWaitedForTheFirstRunsNoNpm) {
    // Another installer holds the lock, on another thread.
    std::promise<void> release;
    std::promise<void> held;
    std::thread other([&] {
        // The lock belongs to this thread's function and is given up when it returns, which
        // happens only after release is set.
        auto lock = InstallLock::acquire(data_home() / "Kestrun");
        held.set_value();
        release.get_future().wait();
    });
    // The second installer may start only once the lock is really held; otherwise it could take
    // the lock first and run npm.
    held.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return install(false); });
    // Once this installer has logged its start it has looked at the dependencies and
    // waits for the lock.
    for (int i = 0; i < 500 && !logged("[Install] install_drumvale_dependencies starting"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(logged("[Install] install_drumvale_dependencies starting"));
    // The other installer finishes.
    for (const auto& name : kCritical) fs::create_directories(package_dir() / "node_modules" / name);
    // Packages and mark must be in place before the lock is released, as the waiting installer
    // checks them again once it gets the lock. Had they been there from the start, the second call
    // would have counted as a repeat installation and run npm.
    mark_complete();
    release.set_value();
    other.join();

    auto installed = second.get();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(logged("[Install] Dependencies were installed while waiting for the install lock, skipping"));
}

TEST_F(NpmDependencies, DependencyCheckLooksAtTheCriticalPackagesInOrder) {
    const auto node_modules = package_dir() / "node_modules";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;  // empty: passes
    };
    const Case cases[] = {
        {"no node_modules", [] {}, "node_modules directory does not exist"},
        {"node_modules is a file", [&] { write_text(node_modules, "x"); }, "node_modules directory does not exist"},
        {"only the first four",
         [&] {
             for (size_t i = 0; i < 4; ++i) fs::create_directories(node_modules / kCritical[i]);
         },
         "missing critical dependency: zod"},
        {"express missing",
         [&] {
             // zod comes after express in the list and is present, so the error has to name the
             // gap and not the end of the list.
             for (const auto& name : kCritical) {
                 if (name != "express") fs::create_directories(node_modules / name);
             }
         },
         "missing critical dependency: express"},
        {"all five, one as a file, no mark",
         [&] {
             for (size_t i = 0; i < 4; ++i) fs::create_directories(node_modules / kCritical[i]);
             // Existence is enough for a package: a plain file named zod is accepted, and the
             // check goes on to the missing mark.
             write_text(node_modules / "zod", "");
         },
         "dependency installation did not complete"},
        {"all five, marked",
         [&] {
             for (const auto& name : kCritical) fs::create_directories(node_modules / name);
             mark_complete();
         },
         ""},
        {"all five, marked for another lock file",
         [&] {
             for (const auto& name : kCritical) fs::create_directories(node_modules / name);
             write_text(completion_mark(), std::string(64, 'a'));
         },
         "package-lock.json changed since the dependencies were installed"},
    };
    for (const auto& c : cases) {
        // Each case starts from nothing. remove_all also copes with the case that left
        // node_modules as a file, and removing an absent mark is no error. No installation runs in
        // this test, so there is no time marker to stand in for the mark.
        fs::remove_all(node_modules);
        fs::remove(completion_mark());
        c.arrange();
        auto verified = verify_drumvale_dependencies();
        EXPECT_EQ(verified ? std::string() : verified.error(), c.error) << c.name;
        EXPECT_EQ(drumvale_dependencies_installed(), c.error.empty()) << c.name;
    }
}

// The machine's own node and npm fetch the fixture package's dependencies from the npm
// registry. Skipped when the registry cannot be reached.
TEST_F(NpmDependencies, RealNpmInstallsTheFixturePackage) {
    const fs::path real_npm = "/usr/lib/node_modules/npm";
    if (!fs::exists(real_npm / "bin/npm-cli.js")) GTEST_SKIP() << "no npm on this machine";
    auto reachable = http_head("https://registry.npmjs.org/", 3s);
    // Only a 2xx answer counts as reachable; a redirect or an error status skips the test like a
    // failed connection.
    if (!reachable || *reachable < 200 || *reachable > 299) GTEST_SKIP() << "the npm registry is not reachable";

    // The fake npm has to go first, as a symlink cannot be created over an existing folder. From
    // `npm/bin/npm-cli.js`, two parents up is the npm folder that becomes the link, and three up
    // is the folder that must exist to hold it.
    fs::remove_all(bundled_node_exe().parent_path().parent_path() / "lib");
    fs::create_directories(bundled_npm_cli().parent_path().parent_path().parent_path());
    fs::create_directory_symlink(real_npm, bundled_npm_cli().parent_path().parent_path());
    const auto fixture = fs::path(KESTRUN_TESTS_SOURCE_DIR) / "install/fixtures/npm-package";
    fs::copy_file(fixture / "package.json", package_dir() / "package.json", fs::copy_options::overwrite_existing);
    fs::copy_file(fixture / "package-lock.json", package_dir() / "package-lock.json",
                  fs::copy_options::overwrite_existing);
    write_text(data_home() / "Kestrun/bin/drumvale", "#!/bin/sh\n");
    write_text(package_dir() / "dist/index.js", "");
    unsetenv("FAKE_NPM_CONTROL");
    // Real downloads take longer than the scripted npm, so `ci` gets more than the fixture's 30 s;
    // the rebuild limit stays as it was.
    options_.install_timeout_seconds = 100;

    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(bundled_install_complete());
    EXPECT_TRUE(fs::exists(package_dir() / "node_modules/express/package.json"));
    EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace kestrun::install

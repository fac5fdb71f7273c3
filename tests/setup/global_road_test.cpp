/*
 * Covers the installs that live in the user's home rather than in the bundle: unpacking Node.js,
 * installing drumvale through npm or from a source checkout, and running its onboarding. Downloads
 * come from a local site object, and the command-line tools are fakes that log each call with its
 * arguments. A test therefore compares three things: the returned result, the progress events and
 * the log of tool runs. PATH and the FAKE_ variables decide which tool is found and how it
 * behaves, so they are set before the call under test.
 */
#include <gtest/gtest.h>

#include "install/setup_fixture.h"
#include "setup/global_drumvale.h"
#include "setup/global_node.h"

namespace kestrun::setup {
namespace {

using namespace install;  // the installers and the fixture the set-up road is built on

using testing::Seen;
using testing::slurp;
using testing::write_text;

class GlobalRoadTest : public testing::SetupEnv {
protected:
    // Reads whichever recorder events points to at the moment, so a test that swaps in a new one
    // starts again from an empty list.
    std::vector<Seen> install_events() const { return testing::progress_events(*events, "install-progress"); }
    fs::path node_folder() const { return global_node_folder(home()); }
};

TEST_F(GlobalRoadTest, InstallNodejs_UnpacksTheCheckedArchiveAndAddsThePathOnce) {
    // Declared outside the loop because both runs download from it.
    testing::NodeDistSite site(testing::build_node_archive(root / "pack", true));
    // The second run meets a finished installation. It still goes through all the steps and must
    // succeed over the existing folder.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        events = std::make_shared<RecordingEmitter>();
        ASSERT_TRUE(install_nodejs(app())) << "run " << run;
        EXPECT_EQ(install_events(), (std::vector<Seen>{{"nodejs", 5, "Downloading Node.js..."},
                                                       {"nodejs", 50, "Extracting Node.js..."},
                                                       {"nodejs", 80, "Configuring PATH..."},
                                                       {"nodejs", 100, "Node.js installed successfully!"}}));
        for (const auto& [name, payload] : events->events()) {
            if (name == "install-progress") {
                // The "setup-progress" events carry a "completed" member; these must not.
                EXPECT_FALSE(payload.contains("completed"));
            }
        }
    }
    EXPECT_EQ(node_folder(), home() / ".drumvale/node/node-v22.22.1-linux-x64");
    EXPECT_EQ(slurp(node_folder() / "bin/node"), testing::kFixtureNodeScript);
    // Comparing the whole file after two runs shows that the line was added once and that nothing
    // else was written.
    EXPECT_EQ(slurp(home() / ".profile"), "export PATH=\"" + (node_folder() / "bin").string() + ":$PATH\"\n");
    // The running process gets the new folder too, at the front of its own PATH, so it need not
    // wait for a new login to find this Node.
    EXPECT_TRUE(std::string(std::getenv("PATH")).starts_with((node_folder() / "bin").string() + ":"));
    // The download went into a private folder that is gone afterwards.
    for (const auto& entry : fs::directory_iterator(panel_temp())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("node-download-")) << entry.path();
    }
}

TEST_F(GlobalRoadTest, InstallNodejs_FailsWithItsOwnTextsAndInstallsNothingUnchecked) {
    struct Case {
        const char* name;
        bool archive_missing;
        bool list_missing;
        bool tampered;
        // Only the start is compared; the full text is printed when the check fails.
        const char* error_start;
    };
    const Case cases[] = {
        {"archive answered 404", true, false, false, "Download failed with status: 404 Not Found"},
        {"no checksum list", false, true, false, "No valid SHA-256 digest is available for node-v22.22.1-linux-x64"},
        {"archive of another digest", false, false, true, "Failed to read download: SHA-256 mismatch"},
    };
    const auto archive = testing::build_node_archive(root / "pack", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<RecordingEmitter>();
        // Built anew for each case, so what one case removes or replaces is whole again in the
        // next.
        testing::NodeDistSite site(archive);
        if (c.archive_missing) site.server.remove(site.archive_path());
        if (c.list_missing) site.server.remove(site.checksums_path());
        // The checksum list still names the digest of the original archive, so one extra byte is
        // enough for a mismatch.
        if (c.tampered) site.server.put(site.archive_path(), archive + "x");
        auto done = install_nodejs(app());
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
        // All three failures come before "Extracting Node.js...", so an archive with the wrong
        // digest is never unpacked.
        EXPECT_EQ(install_events(), (std::vector<Seen>{{"nodejs", 5, "Downloading Node.js..."}}));
        EXPECT_FALSE(fs::exists(home() / ".drumvale/node"));
        EXPECT_FALSE(fs::exists(home() / ".profile"));
    }
}

TEST_F(GlobalRoadTest, ProfileLine_KeepsAnyFolderOneWordAndIsAddedOnce) {
    // The folder is /home/a "b" $c `d` \e once the C++ escapes are read. Quote, dollar, backtick
    // and backslash keep a meaning inside shell double quotes, so each gets a backslash. The $PATH
    // at the end stays bare, because the shell has to expand it.
    EXPECT_EQ(profile_path_line("/home/a \"b\" $c `d` \\e"),
              R"(export PATH="/home/a \"b\" \$c \`d\` \\e/bin:$PATH")");
    const auto profile = home() / ".profile";
    // Appending blindly would give "umask 022export PATH=...", which spoils both lines, so a line
    // break has to go in first.
    write_text(profile, "umask 022");  // no final line break
    ASSERT_TRUE(add_line_once(profile, "export PATH=\"/x/bin:$PATH\""));
    // Finding the line already there counts as success and leaves the file as it is.
    ASSERT_TRUE(add_line_once(profile, "export PATH=\"/x/bin:$PATH\""));
    EXPECT_EQ(slurp(profile), "umask 022\nexport PATH=\"/x/bin:$PATH\"\n");
}

// This road ends at 50, and the events of run_onboard go on from 60, so the two fit on one scale.
TEST_F(GlobalRoadTest, InstallDrumvale_NpmRoadInstallsThePinnedVersionOverTheInstalledOne) {
    ASSERT_TRUE(install_drumvale(app()));
    const auto npm = (testing::fake_tools_dir() / "npm").string();
    EXPECT_EQ(install_events(), (std::vector<Seen>{{"installing", 10, "Installing drumvale via npm..."},
                                                   {"installing", 20, "Found npm at: " + npm},
                                                   {"installing", 50, "drumvale installed successfully!"}}));
    // Nothing is unlinked first; the package is named with an exact version, never @latest.
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"npm [install] [-g] [drumvale@2026.1.0]"}));
}

TEST_F(GlobalRoadTest, InstallDrumvale_QuotesAnNpmPathHoldingAQuote) {
    // The apostrophe would end a single-quoted shell word early, so the path to npm needs escaping
    // before it goes into a command line.
    const auto folder = home() / "it's here";
    fs::create_directories(folder);
    // One fake serves for several tools; the log names it "npm" after the link it was started
    // through.
    fs::create_symlink(testing::fake_tools_dir() / "fake-tool", folder / "npm");
    setenv("PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1);
    // Unquoted, the semicolon would end the npm command and start a second one. The log below
    // shows the whole text inside one pair of brackets, that is, as a single argument.
    setenv("KESTRUN_GLOBAL_DRUMVALE_SPEC", "drumvale@1.2.3; touch pwned", 1);
    ASSERT_TRUE(install_drumvale(app()));
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"npm [install] [-g] [drumvale@1.2.3; touch pwned]"}));
    EXPECT_FALSE(fs::exists(home() / "pwned"));
}

TEST_F(GlobalRoadTest, InstallDrumvale_ReportsNpmFailureAndMissingNpm) {
    setenv("FAKE_NPM_MODE", "fail", 1);
    setenv("FAKE_NPM_OUTPUT", "npm output", 1);
    setenv("FAKE_NPM_ERROR", "npm ERR! 404", 1);
    auto done = install_drumvale(app());
    ASSERT_FALSE(done);
    // The error output comes first, then a blank line, then the standard output.
    EXPECT_EQ(done.error(), "Installation failed:\nnpm ERR! 404\n\nnpm output\n");
    // The last event is still "Found npm at": a failure is told through the returned error, not
    // through an event.
    EXPECT_EQ(install_events().back().progress, 20u);

    events = std::make_shared<RecordingEmitter>();
    // No npm can be found through this PATH, so the call stops before the event at 20.
    setenv("PATH", (root / "empty").c_str(), 1);
    done = install_drumvale(app());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "npm not found. Please install Node.js first.");
    EXPECT_EQ(install_events(), (std::vector<Seen>{{"installing", 10, "Installing drumvale via npm..."}}));
}

// PATH is narrowed first, so the only npm that can turn up is the one written into the global Node
// folder. Until that file exists the answer is nullopt, not an error.
TEST_F(GlobalRoadTest, FindNpm_FallsBackToTheGlobalNodeFolder) {
    setenv("PATH", (root / "empty").c_str(), 1);
    EXPECT_EQ(find_npm(), std::nullopt);
    write_text(node_folder() / "bin/npm", "#!/bin/sh\n");
    EXPECT_EQ(find_npm(), node_folder() / "bin/npm");
}

TEST_F(GlobalRoadTest, DevCheckout_NeedsBothMarksAndRunsItsStagesInTheCheckout) {
    const auto plain = root / "plain";
    // The right name but no "bin" member: one mark alone does not make a checkout.
    write_text(plain / "package.json", R"({"name": "drumvale"})");
    const auto checkout = root / "dev's checkout";
    write_text(checkout / "package.json", R"({"name": "drumvale", "bin": "drumvale.mjs"})");
    // A folder that does not exist is passed over like one that fails the test, and the search
    // goes on to the next.
    EXPECT_EQ(find_dev_checkout({root / "missing", plain, checkout}), checkout);
    EXPECT_EQ(find_dev_checkout({plain}), std::nullopt);

    setenv("KESTRUN_DEV_CHECKOUT_DIR", checkout.c_str(), 1);
    fakes_in_login_shell();
    std::vector<std::chrono::milliseconds> pauses;
    // Notes the pauses instead of sleeping, so the test loses no time. The lambda holds pauses by
    // reference and is used for both installs below.
    GlobalRoadWaits waits{[&](std::chrono::milliseconds ms) { pauses.push_back(ms); }};
    ASSERT_TRUE(install_drumvale(app(), waits));
    EXPECT_EQ(install_events(), (std::vector<Seen>{{"installing", 5, "Removing existing installation..."},
                                                   {"installing", 10, "Found local drumvale-core, preparing..."},
                                                   {"installing", 20, "Installing dependencies (pnpm install)..."},
                                                   {"installing", 40, "Building drumvale (pnpm build)..."},
                                                   {"installing", 70, "Linking drumvale globally (npm link)..."},
                                                   {"installing", 90,
                                                    "drumvale installed successfully from local source!"}}));
    // Pins how many pauses there are, not how long they last.
    EXPECT_EQ(pauses.size(), 5u);
    // The old link is removed before the build, unlike on the npm road. The checkout's name holds
    // an apostrophe, so these runs also depend on its path being quoted.
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"npm [unlink] [-g] [drumvale]", "pnpm [install]", "pnpm [build]",
                                                     "npm [link]"}));

    // Makes every pnpm call fail. The install comes before the build, so the error names "pnpm
    // install".
    setenv("FAKE_PNPM_MODE", "fail", 1);
    auto done = install_drumvale(app(), waits);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "pnpm install failed: pnpm failed\n");
}

TEST_F(GlobalRoadTest, RunOnboard_StartsTheDrumvaleOnThePathByItsAbsolutePath) {
    struct Case {
        bool daemon;
        const char* mode;
        const char* error;  // nullptr: success
        const char* run;
    };
    const Case cases[] = {
        {true, "ok", nullptr, "drumvale [onboard] [--install-daemon]"},
        {false, "ok", nullptr, "drumvale [onboard]"},
        {false, "fail", "Onboard failed:\nonboarding broke\n\nhalf done\n", "drumvale [onboard]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        // The log grows with each tool run. Without this the second row would see two entries
        // where it expects one.
        fs::remove(tools_log());
        events = std::make_shared<RecordingEmitter>();
        setenv("FAKE_DRUMVALE_MODE", c.mode, 1);
        // Set for all three rows, but only the failing one puts these texts into its result, error
        // output first.
        setenv("FAKE_DRUMVALE_OUTPUT", "half done", 1);
        setenv("FAKE_DRUMVALE_ERROR", "onboarding broke", 1);
        auto done = run_onboard(app(), c.daemon);
        EXPECT_EQ(tool_runs(), std::vector<std::string>{c.run});
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
            // A failed run leaves the opening event without its closing one at 80.
            EXPECT_EQ(install_events(), (std::vector<Seen>{{"onboarding", 60, "Running drumvale onboard..."}}));
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(install_events(), (std::vector<Seen>{{"onboarding", 60, "Running drumvale onboard..."},
                                                           {"onboarding", 80, "Onboarding completed!"}}));
        }
    }
}

TEST_F(GlobalRoadTest, RunOnboard_NeverTakesADrumvaleFromARelativeFolder) {
    // The working directory belongs to the whole process, so it is noted here and put back before
    // the first assertion. ASSERT_FALSE leaves the function on failure and would otherwise strand
    // later tests in the work folder.
    const auto cwd = fs::current_path();
    fs::create_directories(root / "work/bin");
    fs::create_symlink(testing::fake_tools_dir() / "fake-tool", root / "work/bin/drumvale");
    fs::current_path(root / "work");
    // From the work folder the entry "bin" leads to the link just made, yet it must not be used.
    // The answer is the same as if no drumvale existed.
    setenv("PATH", "bin:/usr/bin:/bin", 1);
    auto done = run_onboard(app(), false);
    fs::current_path(cwd);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Failed to run drumvale: No such file or directory (os error 2)");
    EXPECT_TRUE(tool_runs().empty());
}

TEST(NodeInstructionsTest, PointsAtTheDownloadPageSetting) {
    setenv("KESTRUN_NODE_DOWNLOAD_PAGE_URL", "https://example.test/node", 1);
    EXPECT_EQ(get_node_install_instructions(),
              "Download and install from: https://example.test/node\n\nOr use apt:\nsudo apt-get install nodejs");
    // There is no fixture here to tidy up, and the next test expects the default page.
    unsetenv("KESTRUN_NODE_DOWNLOAD_PAGE_URL");
}

TEST(NodeInstructionsTest, NamesThePackageManagerOfTheSystem) {
    struct Case {
        platform::OsFamily family;
        const char* expected;
    };
    // Passing the family in lets one build check both texts.
    const Case cases[] = {
        {platform::OsFamily::Linux,
         "Download and install from: https://nodejs.org/en/download\n\nOr use apt:\nsudo apt-get install nodejs"},
        {platform::OsFamily::Windows,
         "Download and install from: https://nodejs.org/en/download\n\nOr use winget:\nwinget install OpenJS.NodeJS.LTS"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_node_install_instructions(c.family), c.expected);
}

}  // namespace
}  // namespace kestrun::setup

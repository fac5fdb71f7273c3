/*
 * Installs the bundled Drumvale package into a scratch data folder and checks the resulting tree,
 * the progress events, the log lines and the errors. InstallEnv points the program at a resource
 * folder that the fixture scripts fill, and a RecordingEmitter behind the App collects what the
 * installer reports. Most tests build resources first, run install_bundled_drumvale with stderr
 * captured, then compare files on disk with their sources. CopySeams replaces the copying and
 * waiting steps where a test needs a busy file, a full disk or a stop at an exact moment. Later
 * tests cover the install lock, recovery after a broken swap, and the launcher script run through
 * a real shell.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <thread>

#include "app/commands.h"
#include "install/install_lock.h"
#include "install/self_reference.h"
#include "install/staging.h"
#include "install_fixture.h"
#include "shell/command_table.h"

namespace kestrun::install {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::log_messages;
using testing::write_text;

// Expected text of the CommonJS alias in the self-reference. The path is relative, so it resolves
// to the dist/plugin-sdk copy lying beside the alias, not to the package's own dist.
const std::string kAlias = "\"use strict\";\nmodule.exports = require(\"./dist/plugin-sdk/index.js\");\n";

// Keeps the emission order and the raw JSON text. Comparisons with kEvents therefore also depend
// on key order and spacing, not just on the values.
std::vector<std::string> progress_texts(const RecordingEmitter& events) {
    std::vector<std::string> out;
    for (const auto& [name, text] : events.texts()) {
        if (name == "install-progress") out.push_back(text);
    }
    return out;
}

// Compares whole lines, so a message with extra text before or after it does not count as found.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs a command line; answers its standard output and exit status.
std::pair<std::string, int> run(const std::string& line) {
    // The line goes through /bin/sh, so callers must quote paths and arguments themselves. Only
    // standard output is captured; standard error stays that of the test process.
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the child, and it comes after reading to the end so that the child is not
    // cut off while still writing.
    const int status = ::pclose(pipe);
    // A shell that was killed by a signal has no exit code. It is answered as -1, which cannot be
    // confused with a real code from 0 to 255.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The complete payloads of one successful install, in order. An install that fails after it has
// begun copying shows only the first one.
const std::vector<std::string> kEvents = {
    R"({"step":"drumvale","progress":10,"message":"Copying Drumvale...","completed":false,"error":null})",
    R"({"step":"drumvale","progress":100,"message":"Drumvale installed","completed":true,"error":null})",
};

// Gives each test its own emitter and App. A test that wants a fresh recording must replace both
// members, because an App built earlier still reports to the emitter it was given.
class BundledDrumvale : public testing::InstallEnv {
protected:
    // Declared before app, because members are initialised in declaration order and app is built
    // from this pointer.
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    App app{events};
};

// Checks that a missing package is noticed before anything is announced or written: no progress
// event goes out and the data folder is not even created.
TEST_F(BundledDrumvale, MissingPackageFailsWithoutEventsOrChanges) {
    // The manifest is the only entry in the resource folder, so the listing printed on failure has
    // one predictable line directly after its heading.
    write_text(resources / "manifest.json", "{}");
    ::testing::internal::CaptureStderr();
    auto result = install_bundled_drumvale(app);
    const auto listing = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.error(), "Bundled Drumvale not found");
    EXPECT_TRUE(progress_texts(*events).empty());
    EXPECT_FALSE(fs::exists(app_data_dir()));
    EXPECT_NE(listing.find("[Bundled]   Contents of resource_path:\n[Bundled]     " + (resources / "manifest.json").string()),
              std::string::npos);
    EXPECT_TRUE(has_line(log_messages(*events), "[Install] Bundled Drumvale not found at " +
                                                    (resources / "drumvale/package").string()));
}

// Follows a first install through every place it writes to: the package, its self-reference, the
// skills folder, the bin folder and the launcher.
TEST_F(BundledDrumvale, InstallsIntoAnEmptyRoot) {
    make_resources("--pinchtab");
    ::testing::internal::CaptureStderr();
    auto result = install_bundled_drumvale(app);
    const auto listing = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error();

    const auto root = app_data_dir();
    const auto package = root / "drumvale";
    // On success the result carries the path of the installed package, not that of the data folder
    // above it.
    EXPECT_EQ(*result, package.string());
    EXPECT_EQ(progress_texts(*events), kEvents);

    EXPECT_EQ(slurp(package / "dist/index.js"), slurp(resources / "drumvale/package/dist/index.js"));
    EXPECT_EQ(slurp(package / "package-lock.json"), slurp(resources / "drumvale/package/package-lock.json"));
    // The manifest and the console helper lie next to the package folder in the resources, but are
    // expected inside the installed package.
    EXPECT_EQ(slurp(package / "manifest.json"), slurp(resources / "manifest.json"));
    EXPECT_EQ(slurp(package / "windows-hide-console.cjs"), slurp(resources / "windows-hide-console.cjs"));
    // The self-reference is an entry for the package within its own node_modules. It is checked
    // against the installed files, so the two copies must agree with each other.
    EXPECT_EQ(slurp(package / "node_modules/drumvale/package.json"), slurp(package / "package.json"));
    EXPECT_EQ(slurp(package / "node_modules/drumvale/dist/plugin-sdk/index.js"), slurp(package / "dist/plugin-sdk/index.js"));
    EXPECT_EQ(slurp(package / "node_modules/drumvale/plugin-sdk.js"), kAlias);
    // Pins the byte count apart from the text: 14 bytes for the first line and 56 for the second,
    // newlines included, make 70.
    EXPECT_EQ(kAlias.size(), 70u);
    EXPECT_EQ(slurp(root / "drumvale-skills/fixture-skill/SKILL.md"), slurp(resources / "drumvale-skills/fixture-skill/SKILL.md"));
    EXPECT_EQ(slurp(root / "bin/pinchtab"), slurp(resources / "bin/pinchtab"));

    // Both paths are single-quoted, and "$@" hands every argument on unchanged. With exec, node
    // takes the place of the shell, so its exit status is what the caller sees.
    EXPECT_EQ(slurp(root / "bin/drumvale"),
              "#!/bin/sh\nexec '" + (root / "node/bin/node").string() + "' '" + (package / "dist/index.js").string() +
                  "' \"$@\"\n");
    struct stat st {};
    ASSERT_EQ(::stat((root / "bin/drumvale").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: all may read and
    // execute the launcher, only the owner may write it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    EXPECT_NE(listing.find("[Bundled]   Contents of drumvale/package/:\n"), std::string::npos);
    EXPECT_NE(listing.find("[Bundled]     [DIR] dist\n"), std::string::npos);
    EXPECT_NE(listing.find("[Bundled]     [FILE] package.json\n"), std::string::npos);
    const auto logs = log_messages(*events);
    EXPECT_TRUE(has_line(logs, "[Install] Created self-reference copy: node_modules/drumvale (package.json + dist/plugin-sdk + CJS alias)"));
    EXPECT_TRUE(has_line(logs, "[Install] PinchTab binary installed"));
    EXPECT_TRUE(has_line(logs, "[Install] Drumvale wrapper created OK"));

    EXPECT_FALSE(bundled_files_ready());  // no runtime yet
    // The two checks differ on purpose here: the package counts as installed without a runtime,
    // while bundled_files_ready turns true only after make_runtime has added one.
    EXPECT_TRUE(is_bundled_drumvale_installed());
    make_runtime();
    EXPECT_TRUE(bundled_files_ready());
    EXPECT_TRUE(is_bundled_node_installed());
    EXPECT_EQ(bundled_wrapper_path(), root / "bin/drumvale");
}

// Seeds an older installation with three kinds of files: those the update must remove, those it
// must replace and those it must keep.
TEST_F(BundledDrumvale, InstallsOverAnOlderRoot) {
    make_resources();
    const auto root = app_data_dir();
    const auto package = root / "drumvale";
    // Exists only in the old dist, so it would survive if the new dist were merely copied over the
    // old one.
    write_text(package / "dist/removed-in-new-version.js", "old");
    write_text(package / "pi-extensions/old-extension.js", "old");
    // Lies at the top of the package, outside the folders that are cleaned, and is expected to
    // survive although the bundle does not bring it.
    write_text(package / "stale.txt", "kept");
    write_text(package / "package.json", "old package");
    // Stands for a dependency installed separately. The update must carry it over while rebuilding
    // node_modules/drumvale right next to it.
    write_text(package / "node_modules/express/package.json", "dependency");
    write_text(package / "node_modules/drumvale/left-over.js", "old self-reference");
    write_text(root / "drumvale-skills/old-skill/SKILL.md", "old");
    write_text(root / "bin/drumvale", "old launcher");

    ::testing::internal::CaptureStderr();
    auto result = install_bundled_drumvale(app);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error();

    EXPECT_FALSE(fs::exists(package / "dist/removed-in-new-version.js"));
    // The whole folder is gone, not just its old file, since cleaning removes it and the resources
    // built here put nothing back.
    EXPECT_FALSE(fs::exists(package / "pi-extensions"));
    EXPECT_EQ(slurp(package / "stale.txt"), "kept");
    EXPECT_EQ(slurp(package / "package.json"), slurp(resources / "drumvale/package/package.json"));
    EXPECT_EQ(slurp(package / "node_modules/express/package.json"), "dependency");
    EXPECT_FALSE(fs::exists(package / "node_modules/drumvale/left-over.js"));
    EXPECT_EQ(slurp(package / "node_modules/drumvale/plugin-sdk.js"), kAlias);
    EXPECT_FALSE(fs::exists(root / "drumvale-skills/old-skill"));
    EXPECT_TRUE(fs::exists(root / "drumvale-skills/fixture-skill/SKILL.md"));
    // The seeded text "old launcher" has no such first line, so this shows that the launcher was
    // written anew.
    EXPECT_TRUE(slurp(root / "bin/drumvale").starts_with("#!/bin/sh\n"));
    const auto logs = log_messages(*events);
    EXPECT_TRUE(has_line(logs, "[Install] Cleaning stale dist/ before copy"));
    EXPECT_TRUE(has_line(logs, "[Install] Cleaning stale pi-extensions/ before copy"));
}

// Installs from reduced resources twice in a row. Optional parts that are absent must not cause an
// error, and the second run must cope with the results of the first.
TEST_F(BundledDrumvale, MinimalPackageAndRepeatedRuns) {
    make_resources("--minimal");
    const auto root = app_data_dir();
    // With these resources an earlier skill stays through both runs, whereas the update in
    // InstallsOverAnOlderRoot removes the old skill folder.
    write_text(root / "drumvale-skills/user-kept/SKILL.md", "installed earlier");

    for (int run = 0; run < 2; ++run) {
        ::testing::internal::CaptureStderr();
        auto result = install_bundled_drumvale(app);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result.has_value()) << result.error();
    }
    // A repeated install is not cut short as already done: two runs with two events each give four
    // payloads in the same order.
    EXPECT_EQ(progress_texts(*events), (std::vector<std::string>{kEvents[0], kEvents[1], kEvents[0], kEvents[1]}));

    const auto self = root / "drumvale/node_modules/drumvale";
    EXPECT_TRUE(fs::exists(self / "package.json"));
    // Without a plugin SDK to copy, the self-reference shrinks to package.json, and no alias is
    // written that would point at a missing file.
    EXPECT_FALSE(fs::exists(self / "dist"));
    EXPECT_FALSE(fs::exists(self / "plugin-sdk.js"));
    EXPECT_EQ(slurp(root / "drumvale-skills/user-kept/SKILL.md"), "installed earlier");
    EXPECT_FALSE(fs::exists(root / "drumvale/windows-hide-console.cjs"));
    EXPECT_TRUE(has_line(log_messages(*events), "[Install] PinchTab binary not bundled (" +
                                                    (resources / "bin/pinchtab").string() + "), skipping"));
}

// Plants a directory link in the package that leads out of the resources. The install still
// succeeds, with a notice for the skipped entry.
TEST_F(BundledDrumvale, LinksInThePackageAreNeitherFollowedNorCopied) {
    make_resources();
    write_text(root / "outside/secret.txt", "secret");
    fs::create_directory_symlink(root / "outside", resources / "drumvale/package/dist/escape");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_bundled_drumvale(app).has_value());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[copy_dir_recursive] Skipping symlink entry: "), std::string::npos);
    // symlink_status looks at the entry itself. A plain exists would follow it, and would miss a
    // copied link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_data_dir() / "drumvale/dist/escape")));
}

// Uses one pair of seams for two installs: first the entry script is busy twice and then copies,
// afterwards the same file is refused outright.
TEST_F(BundledDrumvale, BusyFileIsCopiedAfterWaitsAndDeniedCopyFails) {
    make_resources();
    std::vector<long> waits;
    int busy_left = 2;
    bool deny = false;
    // The lambdas hold the variables above by reference, so setting deny later changes the
    // behaviour of these same seams without building new ones.
    CopySeams seams{[&](const fs::path& from, const fs::path& to) -> std::error_code {
                        // The parent folder is tested as well because dist/plugin-sdk/index.js has
                        // the same file name. Its parent is plugin-sdk, so it is copied normally
                        // and does not use up busy_left.
                        if (from.filename() == "index.js" && from.parent_path().filename() == "dist") {
                            if (deny) return std::make_error_code(std::errc::permission_denied);
                            if (busy_left > 0) {
                                --busy_left;
                                return std::make_error_code(std::errc::text_file_busy);
                            }
                        }
                        return copy_regular_file(from, to);
                    },
                    [&](std::chrono::seconds wait, std::stop_token) {
                        waits.push_back(static_cast<long>(wait.count()));
                        // True means that the wait ran its full course and the copy may be tried
                        // again; false would mean that a stop ended it.
                        return true;
                    }};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_bundled_drumvale(app, seams).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[Bundled] File locked (attempt 3/5)"), std::string::npos);
    // Two busy answers take busy_left from 2 to 0 and cost waits of 1 and 2 seconds. The third
    // attempt succeeds, so no notice for attempt 3 appears.
    EXPECT_EQ(waits, (std::vector<long>{1, 2}));

    deny = true;
    // A new emitter leaves out the two events of the successful install, so the check below sees
    // the failed run alone.
    events = std::make_shared<RecordingEmitter>();
    app = App{events};
    ::testing::internal::CaptureStderr();
    auto result = install_bundled_drumvale(app, seams);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.error(), "Failed to copy " + (resources / "drumvale/package/dist/index.js").string() + ": Permission denied");
    EXPECT_EQ(progress_texts(*events), (std::vector<std::string>{kEvents[0]}));  // no event for the failure
}

// A stop while the package is copied ends the update before the swap, whether it comes
// between two files or while a busy file is waited for (the real wait, which the stop
// ends at once): the installed package stays as it was and nothing is left behind.
TEST_F(BundledDrumvale, AStopDuringTheCopyEndsItAndLeavesTheInstalledPackage) {
    make_resources();
    const auto package = app_data_dir() / "drumvale";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_bundled_drumvale(app).has_value());
    ::testing::internal::GetCapturedStderr();
    // Marks the installed entry script with text that differs from the bundled one, so any update
    // that got through would be visible.
    write_text(package / "dist/index.js", "installed entry");

    // With false the stop falls between two files; with true it falls on a busy file, so the
    // installer reaches its wait with the stop already requested.
    for (const bool busy : {false, true}) {
        std::stop_source stop;
        int copied = 0;
        CopySeams seams = default_copy_seams();
        seams.stop = stop.get_token();
        seams.copy_file = [&](const fs::path& from, const fs::path& to) -> std::error_code {
            // The stop comes during the second copy. In the first pass that copy still completes,
            // and the installer must notice the stop before a third call.
            if (++copied == 2) {
                stop.request_stop();
                if (busy) return std::make_error_code(std::errc::text_file_busy);
            }
            return copy_regular_file(from, to);
        };
        std::vector<bool> waits;  // what each wait answered: false when the stop ended it
        seams.sleep = [&](std::chrono::seconds wait, std::stop_token token) {
            // Hands over to the real wait and keeps its answer. As the stop is already requested,
            // it returns false without sitting out the seconds.
            waits.push_back(default_copy_seams().sleep(wait, token));
            return waits.back();
        };
        ::testing::internal::CaptureStderr();
        auto result = install_bundled_drumvale(app, seams);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.has_value()) << busy;
        EXPECT_EQ(result.error(), "Cancelled") << busy;
        EXPECT_EQ(copied, 2) << busy;  // nothing copied after the stop
        // Only the busy pass waits at all, and just once: a wait ended by a stop is not followed
        // by another attempt.
        EXPECT_EQ(waits, busy ? std::vector<bool>{false} : std::vector<bool>{}) << busy;
        EXPECT_EQ(slurp(package / "dist/index.js"), "installed entry") << busy;
        EXPECT_FALSE(testing::install_leftovers_present(app_data_dir())) << busy;
    }
    // A stop already requested while the lock is awaited: nothing is copied at all.
    std::stop_source stopped;
    stopped.request_stop();
    auto seams = default_copy_seams();
    seams.stop = stopped.get_token();
    int copies = 0;
    seams.copy_file = [&](const fs::path& from, const fs::path& to) {
        ++copies;
        return copy_regular_file(from, to);
    };
    {
        // This thread keeps the lock for the whole block, so the installer cannot get past waiting
        // for it and only the stop can make it return.
        auto held = InstallLock::acquire(app_data_dir());
        ASSERT_TRUE(held.has_value());
        // The install needs a thread of its own: the thread holding the lock may take it again, so
        // a call from here would not wait.
        std::thread other([&] {
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(install_bundled_drumvale(app, seams).has_value());
            ::testing::internal::GetCapturedStderr();
        });
        // Joined before the block ends and gives up the lock; otherwise the installer might obtain
        // it after all.
        other.join();
    }
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(slurp(package / "dist/index.js"), "installed entry");
}

// Checks the package after a failed copy, after a swap broken off in the middle, and after a
// complete update, with the same dependencies in place throughout.
TEST_F(BundledDrumvale, AnUpdateThatFailsHalfWayLeavesTheInstalledPackageWhole) {
    make_resources();
    const auto package = app_data_dir() / "drumvale";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_bundled_drumvale(app).has_value());
    ::testing::internal::GetCapturedStderr();
    write_text(package / "node_modules/express/package.json", "dependency");
    write_text(package / "dist/index.js", "installed entry");
    // The mark vouches for the installed dependencies, so it has to share their fate: both are
    // kept after a failure as well as after a full update.
    write_text(package / kDepsCompleteMarkName, "digest");

    // The copy breaks off at the entry script (a full disk, say).
    int copied = 0;
    CopySeams seams{[&](const fs::path& from, const fs::path& to) -> std::error_code {
                        // Calls 1 and 2 copy normally, and from call 3 on each one reports a full
                        // disk. The update thus fails with part of the new package already
                        // written.
                        if (++copied > 2) return std::make_error_code(std::errc::no_space_on_device);
                        return copy_regular_file(from, to);
                    },
                    [](std::chrono::seconds, std::stop_token) { return true; }};
    ::testing::internal::CaptureStderr();
    auto result = install_bundled_drumvale(app, seams);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(slurp(package / "dist/index.js"), "installed entry");
    EXPECT_EQ(slurp(package / "node_modules/express/package.json"), "dependency");
    EXPECT_EQ(slurp(package / kDepsCompleteMarkName), "digest");
    EXPECT_TRUE(fs::exists(package / "node_modules/drumvale/package.json"));
    EXPECT_FALSE(testing::install_leftovers_present(app_data_dir()));

    // A kill between the two renames of the swap leaves the package set aside and a
    // staging copy; the next holder of the lock puts the package back.
    fs::rename(package, app_data_dir() / "drumvale.old-r4nd0m");
    // Holds only a half-written package.json. Recovery must discard it and bring back the folder
    // that was set aside, not promote this one.
    write_text(app_data_dir() / "drumvale.staging-r4nd0m/package.json", "half");
    { auto lock = InstallLock::acquire(app_data_dir()); ASSERT_TRUE(lock.has_value()); }
    // No install has run since the rename, so taking the lock is by itself enough to restore the
    // package and clear the leftovers.
    EXPECT_EQ(slurp(package / "dist/index.js"), "installed entry");
    EXPECT_EQ(slurp(package / "node_modules/express/package.json"), "dependency");
    EXPECT_FALSE(testing::install_leftovers_present(app_data_dir()));

    // A whole update keeps the dependencies and their mark.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_bundled_drumvale(app).has_value());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(package / "dist/index.js"), slurp(resources / "drumvale/package/dist/index.js"));
    EXPECT_EQ(slurp(package / "node_modules/express/package.json"), "dependency");
    EXPECT_EQ(slurp(package / kDepsCompleteMarkName), "digest");
    EXPECT_FALSE(testing::install_leftovers_present(app_data_dir()));
}

// Runs the installed launcher through a shell and checks that neither the odd install path nor the
// odd arguments are split or expanded on the way to node.
TEST_F(BundledDrumvale, LauncherStartsTheGatewayFromAPathWithBlanksAndQuotes) {
    if (run("command -v node >/dev/null").second != 0) GTEST_SKIP() << "no node on this machine";
    // Each part breaks a different kind of careless quoting: the blanks split words, the
    // apostrophe ends a single-quoted string, and $HOME would be expanded inside double quotes.
    const auto data = root / "data home with blanks/it's $HOME";
    // Must be set before the install, because the data folder, and with it the paths written into
    // the launcher, follow from it.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    make_resources();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_bundled_drumvale(app).has_value());
    ::testing::internal::GetCapturedStderr();
    make_runtime();
    ASSERT_TRUE(bundled_files_ready());

    // The launcher path is itself quoted for the shell that run starts; this is separate from the
    // quoting inside the launcher.
    const auto launcher = testing::quoted_arg((data / "Kestrun/bin/drumvale").string());
    auto [version, status] = run(launcher + " --version");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(version, "2026.1.0\n");

    const auto record = root / "record.jsonl";
    // The variable assignment in front applies to this one command. The shell strips the quotes,
    // leaving "two words" as one argument, a literal $HOME and an empty argument.
    auto [out, code] = run("FAKE_GW_RECORD=" + testing::quoted_arg(record.string()) + " " + launcher +
                           " skills info 'two words' '$HOME' \"\" --json");
    EXPECT_EQ(code, 0) << out;
    // The record holds one JSON document per line, so only the text up to the first newline is
    // parsed.
    auto line = json::parse(slurp(record).substr(0, slurp(record).find('\n')));
    // The empty string must still be there as the fifth of six arguments; an unquoted $@ in the
    // launcher would lose it and split "two words".
    EXPECT_EQ(line["argv"], json({"skills", "info", "two words", "$HOME", "", "--json"}));
    EXPECT_EQ(line["cwd"], fs::current_path().string());
}

// Shows that an installer on another thread waits for the lock before it reports anything, and
// that the thread holding the lock can install without blocking itself.
TEST_F(BundledDrumvale, SecondInstallerWaitsForTheLock) {
    make_resources();
    // The first promise tells that the lock is taken, the second tells the holder to let go. The
    // order of events thus does not depend on thread timing.
    std::promise<void> held, release;
    std::thread holder([&] {
        auto lock = InstallLock::acquire(app_data_dir());
        ASSERT_TRUE(lock.has_value());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    ::testing::internal::CaptureStderr();
    auto installing = std::async(std::launch::async, [&] { return install_bundled_drumvale(app); });
    // A timeout is the wanted outcome: the install is still waiting after 300 ms.
    EXPECT_EQ(installing.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(progress_texts(*events).empty());
    // The holder drops the lock as its lambda ends, and only then can the install finish, so
    // release has to come before get.
    release.set_value();
    holder.join();
    auto result = installing.get();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(progress_texts(*events), kEvents);

    // The thread that holds the lock may take it again.
    auto outer = InstallLock::acquire(app_data_dir());
    ASSERT_TRUE(outer.has_value());
    events = std::make_shared<RecordingEmitter>();
    app = App{events};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(install_bundled_drumvale(app).has_value());
    ::testing::internal::GetCapturedStderr();
}

// Rebuilds the self-reference from the installed package alone, then checks the error when its
// folder cannot be created.
TEST_F(BundledDrumvale, SelfReferenceIsRebuiltAfterItWasRemoved) {
    make_resources();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_bundled_drumvale(app).has_value());
    ::testing::internal::GetCapturedStderr();
    const auto package = bundled_drumvale_dir();
    fs::remove_all(package / "node_modules");  // what a fresh dependency install does
    ASSERT_TRUE(build_self_reference(app, package).has_value());
    EXPECT_EQ(slurp(package / "node_modules/drumvale/plugin-sdk.js"), kAlias);
    EXPECT_TRUE(fs::exists(package / "node_modules/drumvale/dist/plugin-sdk/index.js"));

    fs::remove_all(package / "node_modules");
    // A plain file now has the name the folder needs, so no directory can be made below it. The
    // real folder had to be removed first to free that name.
    write_text(package / "node_modules", "a file blocks the folder");
    auto blocked = build_self_reference(app, package);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("Failed to create node_modules/drumvale: ")) << blocked.error();
}

// Guards the names under which the commands can be called, and that each is registered as
// asynchronous.
TEST_F(BundledDrumvale, CommandIsRegistered) {
    for (const char* name : {"install_bundled_drumvale", "get_bundled_manifest", "check_bundled_resources"}) {
        const auto* spec = command_table().find(name);
        // An unknown name gives a null pointer, so the test has to end here before spec is read.
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->mode, Mode::Async);
    }
}

}  // namespace
}  // namespace kestrun::install

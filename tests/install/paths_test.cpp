/*
 * Tests where the bundled install keeps its parts, which files its readiness checks depend on, and
 * how the resource folder is chosen. The tests build small trees in a scratch folder, call the
 * functions under test and compare the returned paths, flags or error texts. The resource search
 * takes the host's folder first, then folders above the executable, then a named source tree; the
 * last two are open to development builds only.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "install/commands.h"
#include "install/paths.h"
#include "install/resources.h"
#include "shell/dispatcher.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

using testing::write_text;
namespace fs = std::filesystem;

class InstallPaths : public testing::ScratchEnv {
protected:
    fs::path install_root() const { return data_home() / "Kestrun"; }
    // The content is a mere "x", even for package.json, so the checks that pass on such files rest
    // on presence and not on what is inside.
    void touch(const std::string& relative) { write_text(install_root() / relative, "x"); }
};

TEST_F(InstallPaths, LayoutFollowsTheDataHome) {
    EXPECT_EQ(app_data_dir(), install_root());
    EXPECT_EQ(bundled_node_exe(), install_root() / "node/bin/node");
    EXPECT_EQ(bundled_npm_cli(), install_root() / "node/lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(bundled_wrapper_file(), install_root() / "bin/drumvale");
    EXPECT_FALSE(fs::exists(install_root()));  // nothing is created

    auto paths = get_bundled_paths();
    // Comparing the dumped text of ordered JSON pins the order of the keys as well as their
    // values.
    EXPECT_EQ(paths.dump(), ordered_json({{"install_dir", install_root().string()},
                                          {"node_path", (install_root() / "node/bin/node").string()},
                                          {"drumvale_path", (install_root() / "drumvale").string()},
                                          {"bin_dir", (install_root() / "bin").string()}})
                                .dump());
}

TEST_F(InstallPaths, ChecksAnswerForEachMissingPiece) {
    const std::vector<std::string> all = {"bin/drumvale",          "drumvale/dist/index.js",
                                          "node/bin/node",         "node/lib/node_modules/npm/bin/npm-cli.js",
                                          "drumvale/package.json", "drumvale/package-lock.json"};
    struct Case {
        std::string missing;
        bool files_ready, node_installed, drumvale_installed, wrapper;
    };
    // Each row removes one file and lists the checks that notice. Without npm-cli.js, for example,
    // files_ready stays true while node_installed turns false; the two package files matter to
    // drumvale_installed alone.
    const Case cases[] = {
        {"", true, true, true, true},
        {"bin/drumvale", false, true, true, false},
        {"drumvale/dist/index.js", false, true, false, true},
        {"node/bin/node", false, false, true, true},
        {"node/lib/node_modules/npm/bin/npm-cli.js", true, false, true, true},
        {"drumvale/package.json", true, true, false, true},
        {"drumvale/package-lock.json", true, true, false, true},
    };
    for (const auto& c : cases) {
        // Clearing the tree first keeps a file made for the previous row from standing in for the
        // one now missing.
        fs::remove_all(install_root());
        for (const auto& file : all) {
            // The empty name of the first row matches no file, so that row creates all six.
            if (file != c.missing) touch(file);
        }
        SCOPED_TRACE("missing " + c.missing);
        EXPECT_EQ(bundled_files_ready(), c.files_ready);
        EXPECT_EQ(is_bundled_node_installed(), c.node_installed);
        EXPECT_EQ(is_bundled_drumvale_installed(), c.drumvale_installed);
        EXPECT_EQ(bundled_wrapper_path().has_value(), c.wrapper);
    }

    fs::remove_all(install_root());
    EXPECT_FALSE(bundled_files_ready());
    EXPECT_FALSE(is_bundled_node_installed());
    EXPECT_FALSE(is_bundled_drumvale_installed());
}

TEST_F(InstallPaths, DanglingLinksCountAsMissing) {
    fs::create_directories(install_root() / "node/bin");
    // The link itself exists but its target does not, and the npm script is present, so the false
    // answer can come only from following the link.
    fs::create_symlink(root / "nowhere", install_root() / "node/bin/node");
    touch("node/lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_FALSE(is_bundled_node_installed());
}

TEST_F(InstallPaths, DependencyCheckNamesTheFirstMissingPackage) {
    EXPECT_EQ(verify_drumvale_dependencies().error(), "node_modules directory does not exist");
    touch("drumvale/node_modules");  // a file is not the folder
    EXPECT_EQ(verify_drumvale_dependencies().error(), "node_modules directory does not exist");
    fs::remove(install_root() / "drumvale/node_modules");
    // Empty folders are enough to count as packages. Of the five needed here commander is left
    // out, so the error has to name it.
    for (const char* name : {"dotenv", "express", "ws", "zod"}) fs::create_directories(install_root() / "drumvale/node_modules" / name);
    EXPECT_EQ(verify_drumvale_dependencies().error(), "missing critical dependency: commander");
    fs::create_directories(install_root() / "drumvale/node_modules/commander");
    // All five packages are present now, yet without the completion mark the install still counts
    // as unfinished.
    EXPECT_EQ(verify_drumvale_dependencies().error(), "dependency installation did not complete");
    touch("drumvale/package-lock.json");
    // The mark holds the digest of the lock file, so the lock file has to be written before the
    // digest is taken.
    write_text(install_root() / "drumvale" / kDepsCompleteMarkName, *lock_file_digest());
    EXPECT_TRUE(verify_drumvale_dependencies().has_value());
    EXPECT_TRUE(drumvale_dependencies_installed());
    EXPECT_FALSE(bundled_install_complete());  // the files are not there
}

TEST_F(InstallPaths, QueryCommandsAreRegisteredAsync) {
    for (const char* name : {"get_bundled_paths", "is_bundled_node_installed", "is_bundled_drumvale_installed"}) {
        const auto* spec = command_table().find(name);
        // Stops the test here on an unknown name, before spec is dereferenced below.
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->mode, Mode::Async);
    }
}

// --- The packaged-resource folder ---------------------------------------------------

class ResourceDir : public testing::ScratchEnv {
protected:
    void manifest_in(const fs::path& dir) { write_text(dir / "manifest.json", "{}"); }
};

TEST_F(ResourceDir, HostFolderWithAManifestWins) {
    const auto host = root / "host";
    manifest_in(host);
    manifest_in(root / "tree/resources");
    // The arguments are the host's answer, the executable, the source variable and the development
    // switch. Walking up from tree/a would reach tree/resources, so the result shows that the
    // host's folder is asked first.
    auto found = find_resource_dir({host, root / "tree/a/panel", std::nullopt, true});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, host);
}

TEST_F(ResourceDir, HostErrorIsTheOnlyFailure) {
    // With the fallbacks switched on, a host error is still returned, behind a fixed prefix, and
    // no search replaces it.
    auto found = find_resource_dir({fail("no executable"), std::nullopt, std::nullopt, true});
    EXPECT_EQ(found.error(), "Failed to get resource dir: no executable");
}

TEST_F(ResourceDir, DevelopmentFallbacksSearchSixFoldersThenTheSourceVariable) {
    const auto host = root / "host";  // no manifest there
    // The search starts at the executable's folder, t/1/2/3/4/5/6, and examines 6, 5, 4, 3, 2 and
    // 1. The folder t would be the seventh.
    const auto exe = root / "t/1/2/3/4/5/6/panel";
    fs::create_directories(exe.parent_path());

    // Nothing anywhere: the host folder anyway, with a warning.
    ::testing::internal::CaptureStderr();
    // The warning for this host folder is printed once, so the capture has to surround the first
    // call that finds nothing.
    EXPECT_EQ(*find_resource_dir({host, exe, std::nullopt, true}), host);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Bundled] WARNING: manifest.json not found in resource_dir=" + host.string() + "\n");
    // Asked again (every status read asks): said once.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(*find_resource_dir({host, exe, std::nullopt, true}), host);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Five levels above the executable's folder is the last one searched.
    manifest_in(root / "t/1/resources");
    EXPECT_EQ(*find_resource_dir({host, exe, std::nullopt, true}), root / "t/1/resources");
    // Removed so that a hit in folder 1 cannot hide whether the search goes on to t.
    fs::remove_all(root / "t/1/resources");
    manifest_in(root / "t/resources");
    EXPECT_EQ(*find_resource_dir({host, exe, std::nullopt, true}), host);

    // The source folder below an examined folder.
    manifest_in(root / "t/1/2/3/src/resources");
    EXPECT_EQ(*find_resource_dir({host, exe, std::nullopt, true}), root / "t/1/2/3/src/resources");
    // The walk has to come up empty again, or the source variable would not be reached.
    fs::remove_all(root / "t/1/2/3/src");

    // The variable naming the source tree.
    manifest_in(root / "checkout/resources");
    EXPECT_EQ(*find_resource_dir({host, exe, (root / "checkout").string(), true}), root / "checkout/resources");

    // A release build never looks beyond the host's folder.
    manifest_in(root / "t/1/2/3/4/5/6/resources");
    // Both fallbacks could succeed here, the nearest folder at once, but with the switch off the
    // host's folder is returned even without a manifest.
    EXPECT_EQ(*find_resource_dir({host, exe, (root / "checkout").string(), false}), host);
}

TEST_F(ResourceDir, SettingNamesTheHostFolder) {
    setenv("KESTRUN_RESOURCE_DIR", (root / "res").c_str(), 1);
    manifest_in(root / "res");
    EXPECT_EQ(*bundled_resource_dir(App{}), root / "res");
    // Unset first, so that the host's folder is worked out without the setting.
    unsetenv("KESTRUN_RESOURCE_DIR");
    auto host = host_resource_dir();
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->filename(), "resources");
}

}  // namespace
}  // namespace kestrun::install

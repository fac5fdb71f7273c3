// The markdown search tool with fake `bun` and `qmd` on the search path, and the Bun
// runtime's archive served from loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "workspace/doc_fixture.h"
#include "workspace/search_tool/bun_runtime.h"
#include "workspace/search_tool/qmd.h"

namespace kestrun::workspace {
namespace {

using Words = std::vector<std::string>;

class SearchTool : public testing::DocToolsEnv {
protected:
    // Environment variables belong to the whole process, so a value left set would reach the next
    // test. Removing a name that was never set does no harm, so the list need not match what a
    // test used.
    void TearDown() override {
        for (const char* name : {"KESTRUN_BUN_ARCHIVE_URL", "KESTRUN_BUN_ARCHIVE_SHA256", "FAKE_QMD_PACKAGE"}) unsetenv(name);
        DocToolsEnv::TearDown();
    }
    // Reads whichever emitter is current, so a test that swaps in a fresh one sees only the steps
    // sent after the swap.
    std::vector<std::string> steps() const { return testing::progress_steps(*events, "qmd"); }
    // The script in Bun's global package folder that the launcher runs. Whether it exists after
    // the install decides if a build is needed.
    fs::path entry() const { return home() / ".bun/install/global/node_modules/@tobilu/qmd/dist/cli/qmd.js"; }
    fs::path launcher() const { return home() / ".bun/bin/qmd"; }
    // Declared before the app because members are initialised in declaration order and the app is
    // built from it. A test that replaces the emitter must rebuild the app too, or events keep
    // going to the old one.
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    App app{events};
};

// Each text is the percentage, the message, the finished flag and the error, joined by blanks. The
// trailing blank is the empty error.
const Words kSuccessSteps = {"5 Checking Bun runtime... false ",
                             "30 Installing QMD via Bun (this may take a few minutes)... false ",
                             "70 Building QMD... false ", "90 Verifying installation... false ",
                             "100 QMD installed successfully true "};

TEST_F(SearchTool, InstallWithBunOnThePathWritesTheLauncher) {
    link_fake("bun");
    auto path = install_qmd(app);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, launcher().string());
    EXPECT_EQ(steps(), kSuccessSteps);
    // The trust call has to follow the install, since Bun does not run the install scripts of
    // dependencies that are not trusted.
    EXPECT_EQ(calls_of("bun"), (std::vector<Words>{{"bun", "install", "-g", "@tobilu/qmd@2.8.3"},
                                                   {"bun", "pm", "trust", "@tobilu/qmd", "node-llama-cpp"}}))
        << "the entry script is there, so nothing is built";
    // Both paths are absolute, so the launcher works without bun on the search path. The single
    // quotes keep a path with blanks whole, and the quoted "$@" does the same for the caller's
    // arguments.
    EXPECT_EQ(testing::slurp(launcher()),
              fmt::format("#!/bin/sh\nexec '{}' '{}' \"$@\"\n", (bin() / "bun").string(), entry().string()));
    EXPECT_EQ(fs::status(launcher()).permissions(), platform::kExecutableFile);

    // The launcher runs qmd through Bun, and the status reports it.
    const auto status = check_qmd_status();
    EXPECT_EQ(status.dump(), fmt::format(R"({{"installed":true,"version":"qmd 2.8.3","path":"{}"}})", launcher().string()));
    EXPECT_EQ(calls_of("qmd").back(), (Words{"qmd", "--version"}));

    // Found already: the path at once, no event.
    events = std::make_shared<RecordingEmitter>();
    app = App{events};
    // On failure value_or gives an empty string, so the comparison fails with a readable message
    // instead of reading a missing value.
    EXPECT_EQ(install_qmd(app).value_or(""), launcher().string());
    EXPECT_TRUE(steps().empty());
}

// The fake's install leaves no entry script here, so two build calls must follow the usual install
// and trust calls.
TEST_F(SearchTool, AnUnbuiltPackageIsBuiltWithPinnedTypes) {
    link_fake("bun");
    setenv("FAKE_BUN_NO_ENTRY", "1", 1);
    ASSERT_TRUE(install_qmd(app));
    const auto builds = calls_of("bun");
    // This has to stop the test on a mismatch, because the next lines index entries 2 and 3.
    ASSERT_EQ(builds.size(), 4u);
    EXPECT_EQ(builds[2], (Words{"bun", "add", "-d", "@types/node@22.10.2"}));
    EXPECT_EQ(builds[3], (Words{"bun", "tsc", "-p", "tsconfig.build.json"}));
    EXPECT_TRUE(fs::exists(entry())) << "tsc ran in the package folder";
    EXPECT_TRUE(fs::exists(launcher()));
}

// Two failures are covered: bun itself exits with an error, and bun succeeds but the result cannot
// be found. The returned error and the event differ in wording, so both are checked.
TEST_F(SearchTool, InstallFailuresSendTheirEvent) {
    link_fake("bun");
    setenv("FAKE_BUN_INSTALL_EXIT", "1", 1);
    auto failed = install_qmd(app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "QMD installation failed: error: no such package\nresolving\n");
    // A failure sets the percentage back to 0 with the finished flag true, so a listener learns
    // that no more steps will come.
    EXPECT_EQ(steps().back(), "0 Installation failed true bun install failed: error: no such package\nresolving\n");

    unsetenv("FAKE_BUN_INSTALL_EXIT");
    setenv("FAKE_QMD_PACKAGE", "elsewhere", 1);  // the package lands where no entry script is looked for
    events = std::make_shared<RecordingEmitter>();
    app = App{events};
    auto unverified = install_qmd(app);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error(), "QMD installed but not found in PATH");
    // Only the event carries the hint about the search path; the returned error stops after the
    // first sentence.
    EXPECT_EQ(steps().back(),
              "0 Installation failed true QMD installed but not found in PATH. Make sure ~/.bun/bin is in your PATH.");
}

// No bun is linked here, so the install has to fetch one. The server's request counter shows when
// the network is used.
TEST_F(SearchTool, BunComesFromTheCheckedArchive) {
    link_fake("qmd", "qmd-fake-unused");  // keeps the fakes folder resolvable, not on the path as qmd
    const auto fake_bun = (fakes() / "bun").string();
    // The archived program is a small script that hands over to the fake, so the unpacked file can
    // really run and its calls still reach the log.
    const auto program = fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", fake_bun);
    const auto archive = testing::make_tar_gz({{"package/package.json", "{}"}, {"package/bin/bun", program}});
    testing::FileServer server("/bun.tgz", archive);
    setenv("KESTRUN_BUN_ARCHIVE_URL", server.url().c_str(), 1);

    struct Case {
        std::string digest;
        std::optional<std::string> error;
    };
    // The compiled digest stands when none is configured (an empty override counts as
    // none), so the archive without one is asked for directly.
    auto unchecked = install_bun({server.url(), ""});
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error(), "no SHA-256 digest is configured for the Bun archive");
    EXPECT_EQ(server.requests, 0) << "nothing is fetched without a digest";

    // The failing row has to come first. The good row installs both Bun and QMD, and a later run
    // would find them and return early without touching the archive.
    const Case cases[] = {
        {std::string(64, '0'), "the Bun archive's SHA-256 digest does not match the configured one"},
        {testing::sha256_hex(archive), std::nullopt},
    };
    for (const auto& c : cases) {
        setenv("KESTRUN_BUN_ARCHIVE_SHA256", c.digest.c_str(), 1);
        events = std::make_shared<RecordingEmitter>();
        app = App{events};
        auto path = install_qmd(app);
        if (c.error) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), "Failed to install Bun: " + *c.error);
            EXPECT_EQ(steps(), (Words{"5 Checking Bun runtime... false ", "10 Installing Bun runtime... false ",
                                      "0 Failed to install Bun true Bun installation failed: " + *c.error}));
            // The digest is compared before anything is put in place, so a mismatch leaves no
            // program behind.
            EXPECT_FALSE(fs::exists(home() / ".bun/bin/bun"));
            continue;
        }
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(testing::slurp(home() / ".bun/bin/bun"), program);
        EXPECT_EQ(fs::status(home() / ".bun/bin/bun").permissions(), platform::kExecutableFile);
        // The five steps of a normal install plus the one at 10 percent for installing Bun, which
        // the failing row shows as well.
        EXPECT_EQ(steps().size(), 6u);
        EXPECT_EQ(calls_of("bun").front(), (Words{"bun", "install", "-g", "@tobilu/qmd@2.8.3"}));
    }
    // One request for each row: the mismatch only shows once the archive has been fetched, and it
    // is not tried again.
    EXPECT_EQ(server.requests, 2);
    EXPECT_TRUE(fs::is_empty(panel_temp())) << "the download folder is removed";
}

// Calls the unpacking step directly, without a download or digest. The file is named "archive"
// with no extension, so zip and tar.gz have to be told apart by content.
TEST_F(SearchTool, OnlyTheOneFileNamedBunIsTaken) {
    struct Case {
        std::string archive;
        std::optional<std::string> error;
    };
    // The file name must match in full: bun.d.ts beside the program is ignored and bunx does not
    // count. Two matches in different folders are refused rather than the first being taken.
    const Case cases[] = {
        {testing::make_zip({{"bun-linux-x64/bun", "ZIPBUN"}, {"bun-linux-x64/bun.d.ts", "x"}}), std::nullopt},
        {testing::make_tar_gz({{"package/bin/bunx", "x"}}), "the Bun archive holds no file named bun"},
        {testing::make_tar_gz({{"a/bun", "1"}, {"b/bun", "2"}}), "the Bun archive holds more than one file named bun"},
        {"not an archive", "the Bun archive cannot be read: "},
    };
    for (const auto& c : cases) {
        testing::write_text(root / "archive", c.archive);
        // The target is shared by all rows and the first leaves its file there. That is harmless
        // because only a successful row reads it.
        const auto target = root / "out" / "bun";
        fs::create_directories(target.parent_path());
        auto done = unpack_bun(root / "archive", target);
        if (!c.error) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(testing::slurp(target), "ZIPBUN");
            continue;
        }
        ASSERT_FALSE(done);
        // Only the start is compared, since the unreadable archive's message goes on with details
        // after the colon.
        EXPECT_TRUE(done.error().starts_with(*c.error)) << done.error();
    }
}

TEST_F(SearchTool, UninstallRemovesOnlyWhatThePanelWrote) {
    link_fake("bun");
    ASSERT_TRUE(install_qmd(app));
    const auto agents = home() / ".drumvale/agents";
    // The one real qmd folder in the tree, with a subfolder so that removal has to be recursive.
    // The entries below are near misses that must survive or not be followed.
    fs::create_directories(agents / "main/qmd/index");
    fs::create_directories(agents / "helper/sessions");
    testing::write_text(agents / "odd/qmd", "a file, not qmd data");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", agents / "linked");
    // Here the qmd entry itself is a link. Following it would delete the folder outside the agents
    // tree, which is why that folder is checked afterwards.
    fs::create_directory_symlink(root / "elsewhere", agents / "helper/qmd");

    ASSERT_TRUE(uninstall_qmd());
    EXPECT_FALSE(fs::exists(launcher()));
    EXPECT_EQ(calls_of("bun").back(), (Words{"bun", "remove", "-g", "@tobilu/qmd"}));
    EXPECT_FALSE(fs::exists(agents / "main/qmd"));
    EXPECT_TRUE(fs::exists(agents / "helper/sessions"));
    EXPECT_TRUE(fs::exists(agents / "odd/qmd"));
    EXPECT_TRUE(fs::exists(root / "elsewhere")) << "links are not followed";

    // A qmd the panel did not write stays, on the path or in Bun's folder.
    link_fake("qmd");
    // This sits at the launcher's own path but holds other text, so the path alone must not be
    // enough to delete it. The uninstall still reports success.
    testing::write_text(launcher(), "#!/bin/sh\necho someone else's qmd\n");
    ASSERT_TRUE(uninstall_qmd());
    EXPECT_TRUE(fs::exists(bin() / "qmd"));
    EXPECT_TRUE(fs::exists(launcher()));
}

// Each row compares the full list of qmd calls, so a missing, extra or reordered call fails it.
TEST_F(SearchTool, IndexSetupAddsOrUpdatesTheAgentsCollection) {
    // A home with a blank in its path: qmd still gets the folder as one argument.
    const auto spaced = root / "my home";
    fs::create_directories(spaced);
    setenv("HOME", spaced.c_str(), 1);
    const auto agents = (spaced / ".drumvale/agents").string();
    struct Case {
        std::string listing;
        std::optional<std::string> mode;
        std::vector<Words> runs;
    };
    // The second listing contains "agents" only as part of another name and must not count as a
    // match, so the collection is added. The third names the real folder and is updated instead.
    // In these rows the embed call comes only with mode "full".
    const Case cases[] = {
        {"", std::nullopt, {{"qmd", "collection", "list"}, {"qmd", "collection", "add", agents}, {"qmd", "status"}}},
        {"old-agents (/srv/old-agents)\n", "basic",
         {{"qmd", "collection", "list"}, {"qmd", "collection", "add", agents}, {"qmd", "status"}}},
        {"agents (" + agents + ")\n", "full",
         {{"qmd", "collection", "list"}, {"qmd", "update"}, {"qmd", "embed"}, {"qmd", "status"}}},
    };
    for (bool through_bun : {false, true}) {
        if (through_bun) {
            // The qmd on the path has to go first, or the install would find it and return at once
            // without writing a launcher.
            fs::remove(bin() / "qmd");
            link_fake("bun");
            ASSERT_TRUE(install_qmd(app));
        } else {
            link_fake("qmd");
        }
        for (const auto& c : cases) {
            // Starts the log afresh for each row. In the second round this also drops the calls
            // made by the install, so the first bun call left is one made through the launcher.
            fs::remove(root / "calls.log");
            setenv("FAKE_QMD_COLLECTIONS", c.listing.c_str(), 1);
            auto status = setup_qmd_index(c.mode);
            ASSERT_TRUE(status) << status.error();
            EXPECT_EQ(*status, "qmd status: ok\n");
            EXPECT_EQ(calls_of("qmd"), c.runs) << c.listing << " through bun: " << through_bun;
            if (through_bun) {
                // The word after bun is the entry script, in one piece although the home folder
                // has a blank in its name.
                EXPECT_EQ(calls_of("bun").front().at(1),
                          (spaced / ".bun/install/global/node_modules/@tobilu/qmd/dist/cli/qmd.js").string());
            }
        }
    }
    // The test creates only the home folder, so the agents folder must come from the index setup.
    EXPECT_TRUE(fs::is_directory(agents));
}

TEST_F(SearchTool, StatusWithoutQmdOrWithAFailingVersion) {
    EXPECT_EQ(check_qmd_status().dump(), R"({"installed":false,"version":null,"path":null})");
    link_fake("qmd");
    // Being installed depends on finding the program, not on running it: a failing version call
    // leaves the version null but keeps the path.
    setenv("FAKE_QMD_VERSION_EXIT", "2", 1);
    EXPECT_EQ(check_qmd_status().dump(),
              fmt::format(R"({{"installed":true,"version":null,"path":"{}"}})", (bin() / "qmd").string()));
    auto missing = setup_qmd_index(std::nullopt);
    // Succeeds despite the variable above, because the index setup does not need the version call.
    // Only removing the program makes it fail.
    ASSERT_TRUE(missing);
    fs::remove(bin() / "qmd");
    auto cannot_run = setup_qmd_index(std::nullopt);
    ASSERT_FALSE(cannot_run);
    EXPECT_TRUE(cannot_run.error().starts_with("Failed to run qmd: ")) << cannot_run.error();
}

}  // namespace
}  // namespace kestrun::workspace

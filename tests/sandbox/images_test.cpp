/*
 * Checks two image builds, two image-existence queries and the loading of a bundled archive, with
 * a scripted docker in place of a real one. A test scripts replies by docker subcommand or removes
 * the program, calls the function, then compares the returned text, the events the emitter
 * recorded and the docker calls. The fixture must be set up before anything else, because it makes
 * the core directory, exports its path and hands the emitter to the app. Tests that loop over
 * cases rebuild the fixture each time, so events and calls from one case cannot count towards the
 * next.
 */
#include "sandbox/docker/images.h"
#include "sandbox/docker_fixture.h"
#include "support/recording_emitter.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

class ImagesTest : public testing::DockerEnv {
public:
    // The base setup goes first because the paths below are built on its root. A new emitter is
    // made on each run, which empties sent() when a test calls SetUp again.
    void SetUp() override {
        DockerEnv::SetUp();
        core = root / "core";
        testing::write_text(core / "docker-compose.yml", "services: {}\n");
        setenv("DRUMVALE_CORE_PATH", core.c_str(), 1);
        events = std::make_shared<RecordingEmitter>();
        app.events = events;
    }
    // Environment variables belong to the whole process, so one left set would reach later tests.
    // Unsetting KESTRUN_RESOURCE_DIR is harmless in tests that never called resources().
    void TearDown() override {
        unsetenv("DRUMVALE_CORE_PATH");
        unsetenv("KESTRUN_RESOURCE_DIR");
        DockerEnv::TearDown();
    }
    // Flattens each recorded event to its name, a blank and its JSON text, in recorded order. The
    // payload is compared as text, so the order of its keys matters as much as the values.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& [name, text] : events->texts()) out.push_back(name + " " + text);
        return out;
    }
    // The variable names the parent directory, while the returned path is its docker subdirectory,
    // where the tests put the archives. The directory starts without an archive, which is what the
    // "no archive" case relies on.
    fs::path resources(const std::string& name = "resources") {
        const auto dir = root / name;
        fs::create_directories(dir / "docker");
        setenv("KESTRUN_RESOURCE_DIR", dir.c_str(), 1);
        return dir / "docker";
    }

    fs::path core;
    // Shared with app.events: the code under test sends through the app, and the test reads the
    // same object here.
    std::shared_ptr<RecordingEmitter> events;
    App app;
};

TEST_F(ImagesTest, GatewayBuildRunsInTheCoreDirectoryAndReportsBothEvents) {
    answer("build", {"Step 1/9\nSuccessfully tagged drumvale:local\n"});
    // The scripted output ends in a newline and the expected text does not, so a successful
    // build's output is trimmed at the end.
    EXPECT_EQ(build_gateway_image(app), "Step 1/9\nSuccessfully tagged drumvale:local");
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"(build-progress {"status":"building","message":"Building Drumvale Docker image..."})",
                          R"(build-progress {"status":"complete","message":"Drumvale image built successfully"})"}));
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], json({"build", "-t", "drumvale:local", "-f", "Dockerfile", "."}));
    // Symbolic links in the temporary path are resolved first, because a process reports its
    // working directory in resolved form.
    EXPECT_EQ(calls[0]["cwd"], fs::canonical(core).string());
}

TEST_F(ImagesTest, FailedBuildsAnswerTheRunnerTextAndSendItWrapped) {
    struct Case {
        const char* name;
        std::function<void(ImagesTest&)> arrange;
        std::string error;
    };
    // On a non-zero exit the text is "Command failed: ", then stderr, a newline and the untrimmed
    // stdout. A docker that cannot be started gives the system's error 2 text instead.
    const std::vector<Case> cases = {
        {"docker refuses",
         [](auto& t) { t.answer("build", {"Sending build context\n", 1, "failed to read dockerfile: open Dockerfile"}); },
         "Command failed: failed to read dockerfile: open Dockerfile\nSending build context\n"},
        {"no docker", [](auto& t) { t.remove_program("docker"); },
         "Failed to execute command: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp for the first case, so TearDown comes first; the
        // last SetUp is matched by the framework's own TearDown.
        TearDown();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(build_gateway_image(app), std::unexpected(c.error));
        // The event carries "Build failed: " before the error, while the returned error lacks it.
        // ordered_json keeps status before message; plain json would sort message first and the
        // texts would differ.
        EXPECT_EQ(sent(), (std::vector<std::string>{
                              R"(build-progress {"status":"building","message":"Building Drumvale Docker image..."})",
                              "build-progress " + ordered_json({{"status", "error"}, {"message", "Build failed: " + c.error}}).dump()}));
    }
}

TEST_F(ImagesTest, BrowserSandboxBuildRunsTheCoreDirectorysScript) {
    testing::write_text(core / "scripts/sandbox-browser-setup.sh", "#!/bin/sh\necho \"built in $(pwd)\"\n");
    // The script is started as a program of its own, which needs the execute bit.
    fs::permissions(core / "scripts/sandbox-browser-setup.sh", fs::perms::owner_all);
    EXPECT_EQ(build_browser_sandbox_image(app), "built in " + fs::canonical(core).string());
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"(build-progress {"status":"building","message":"Building browser sandbox image..."})",
                          R"(build-progress {"status":"complete","message":"Browser sandbox image built successfully"})"}));

    // The fixture is not rebuilt here, so the second build's events follow the first two and sit
    // at indexes 2 and 3.
    fs::remove(core / "scripts/sandbox-browser-setup.sh");
    const auto missing = build_browser_sandbox_image(app);
    // Reading error() from a result that holds a value is undefined, so the test must stop here if
    // the build succeeded.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to execute command: No such file or directory (os error 2)");
    const auto all = sent();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2], R"(build-progress {"status":"building","message":"Building browser sandbox image..."})");
    EXPECT_EQ(all[3], "build-progress " + ordered_json({{"status", "error"}, {"message", "Build failed: " + missing.error()}}).dump());
}

TEST_F(ImagesTest, AnImageExistsOnlyWhenTheListingSucceedsWithOutput) {
    struct Case {
        const char* name;
        std::optional<Answer> listing;  // none: no docker at all
        bool expected;
    };
    // Both conditions are needed: an id printed with exit code 1 counts as absent, and so does
    // exit code 0 with nothing but whitespace.
    const Case cases[] = {
        {"an id", Answer{"3f2a9c1e77b0\n"}, true},
        {"blank output", Answer{"  \n\t\n"}, false},
        {"listing fails", Answer{"3f2a9c1e77b0\n", 1}, false},
        {"no docker", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.listing) answer("images", *c.listing);
        else remove_program("docker");
        EXPECT_EQ(gateway_image_exists(), c.expected);
        EXPECT_EQ(browser_sandbox_image_exists(), c.expected);
    }
    // Starts once more with no calls recorded, so that exactly two are expected. The answers are
    // discarded because only the arguments matter here.
    TearDown();
    SetUp();
    (void)gateway_image_exists();
    (void)browser_sandbox_image_exists();
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["args"], json({"images", "-q", "drumvale:local"}));
    EXPECT_EQ(calls[1]["args"], json({"images", "-q", "drumvale-sandbox-browser:bookworm-slim"}));
}

TEST_F(ImagesTest, LoadPrefersTheCompressedArchiveAndReportsTenThenHundred) {
    // The blank must arrive inside one argument; a command line split at blanks would break the
    // path in two.
    const auto docker_dir = resources("packaged resources");  // a blank in the path
    testing::write_text(docker_dir / "drumvale-image.tar.gz", "gz");
    // Both archives exist, so the single load call below shows that the compressed one wins and
    // the plain one is not loaded as well.
    testing::write_text(docker_dir / "drumvale-image.tar", "tar");
    EXPECT_EQ(load_bundled_image(app), "Image loaded successfully");
    EXPECT_EQ(sent(),
              (std::vector<std::string>{
                  R"(install-progress {"step":"docker","progress":10,"message":"Decompressing Docker image...","completed":false,"error":null})",
                  R"(install-progress {"step":"docker","progress":100,"message":"Docker image loaded","completed":true,"error":null})"}));
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], json::array({"load", "-i", (docker_dir / "drumvale-image.tar.gz").string()}));
}

// Without a .tar.gz the .tar is loaded. This path returns a shorter text and sends no event at
// 100, so the last progress a listener gets is 10 with completed false.
TEST_F(ImagesTest, LoadOfThePlainArchiveStopsAtTen) {
    const auto docker_dir = resources();
    testing::write_text(docker_dir / "drumvale-image.tar", "tar");
    EXPECT_EQ(load_bundled_image(app), "Image loaded");
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"(install-progress {"step":"docker","progress":10,"message":"Loading Docker image...","completed":false,"error":null})"}));
    EXPECT_EQ(calls().at(0)["args"], json::array({"load", "-i", (docker_dir / "drumvale-image.tar").string()}));
}

TEST_F(ImagesTest, LoadFailuresAnswerTextsAndSendNoErrorEvent) {
    struct Case {
        const char* name;
        std::function<void(ImagesTest&)> arrange;
        std::string error;
        // Also decides whether an archive is written. With 0 there is none and the call fails
        // before its first event; with 1 the progress event at 10 goes out and the failure adds
        // nothing.
        size_t events;
    };
    const std::vector<Case> cases = {
        {"no archive", [](auto&) {}, "Bundled Docker image not found", 0},
        {"docker refuses", [](auto& t) { t.answer("load", {"", 1, "archive/tar: invalid tar header\n"}); },
         "Docker load failed: archive/tar: invalid tar header\n", 1},
        {"no docker", [](auto& t) { t.remove_program("docker"); },
         "Failed to load image: No such file or directory (os error 2)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Has to follow SetUp, since TearDown has just unset the variable that this call exports.
        const auto docker_dir = resources();
        if (c.events) testing::write_text(docker_dir / "drumvale-image.tar.gz", "gz");
        c.arrange(*this);
        EXPECT_EQ(load_bundled_image(app), std::unexpected(c.error));
        EXPECT_EQ(sent().size(), c.events);
    }
}

}  // namespace
}  // namespace kestrun::sandbox

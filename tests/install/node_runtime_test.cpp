/*
 * Runs the bundled Node.js installation end to end against a loopback HTTP server that plays the
 * three download sources. SetUp builds a small archive, starts the server, points the download
 * settings at its port through environment variables and pins the archive's digest. A test then
 * changes how a source answers, what lies on disk or which limits apply, calls install(), and
 * checks the result, the requests received, the events sent and the files left. Requests and
 * events pile up for the whole test, so tests with several installs compare against a count taken
 * before the call. The server's modes and request list are shared between its own threads and the
 * test thread under one mutex.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/commands.h"
#include "install/node_runtime.h"
#include "install/npm_dependencies.h"
#include "install/paths.h"
#include "install/staging.h"
#include "install_fixture.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "shell/dispatcher.h"
#include "shell/runners.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

// NoLength and Slow still deliver the whole archive, so an install from them must succeed.
// NotFound fails at the status, while Drop, Stall and Other begin like a good answer and fail only
// in the body or at the digest check.
enum class Serve { Archive, NotFound, NoLength, Drop, Slow, Stall, Other };

// The three download sources on one loopback server, told apart by the first path
// segment ("/official", "/cdn", "/alt"); each serves the fixture archive in its own way.
class FakeDistServer {
public:
    // Binding comes before the thread starts, so port_ is known and fixed by the time base() is
    // first called. The final wait for is_running() makes sure that a later stop() meets a server
    // that is already listening.
    explicit FakeDistServer(std::string archive) : archive_(std::move(archive)) {
        server_.set_tcp_nodelay(true);
        // The fixture gives root() as the China npm registry address, so this is what the location
        // probe reaches. These hits are not recorded, which keeps requests() a list of downloads
        // alone.
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        // The first group is the source name and the key into modes_. The pattern needs a second
        // slash, so a plain "/" does not land here.
        server_.Get(R"(/(\w+)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            Serve mode;
            {
                // Handlers run on the server's threads while the test reads and sets modes. The
                // mode is copied out and the lock let go before the answer is prepared. A source
                // that was never set serves the archive.
                std::lock_guard lock(mutex_);
                requests_.push_back(req.path);
                mode = modes_.contains(req.matches[1]) ? modes_[req.matches[1]] : Serve::Archive;
            }
            respond(mode, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // A stalled answer may still be waiting on release_. Setting the flag under the lock and then
    // notifying wakes it at once; otherwise stop() and join() could be held up until its 10 second
    // wait runs out.
    ~FakeDistServer() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        release_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string base(const std::string& prefix) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + prefix;
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Takes effect from the next request on; an answer already under way keeps the mode it was
    // started with.
    void set(const std::string& prefix, Serve mode) {
        std::lock_guard lock(mutex_);
        modes_[prefix] = mode;
    }
    // Hands out a copy made under the lock, so the caller can walk it while further requests
    // arrive.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // For the modes with a content provider this only registers a callback, which the server runs
    // after the handler has returned. The callbacks therefore capture this and read archive_,
    // never locals of this call.
    void respond(Serve mode, httplib::Response& res) {
        const auto type = "application/gzip";
        switch (mode) {
            case Serve::Archive:
                res.set_content(archive_, type);
                return;
            case Serve::Other:
                // The stated length counts the eight added bytes too, so the transfer itself looks
                // complete and only the SHA-256 comparison can tell the difference.
                res.set_content(archive_ + "tampered", type);
                return;
            case Serve::NotFound:
                res.status = 404;
                res.set_content("nothing here", "text/plain");
                return;
            // A chunked answer carries no Content-Length. The end has to be signalled with
            // sink.done() once the offset reaches the archive's size; the piece before that is cut
            // to what remains.
            case Serve::NoLength:
                res.set_chunked_content_provider(type, [this](size_t offset, httplib::DataSink& sink) {
                    if (offset >= archive_.size()) {
                        sink.done();
                        return true;
                    }
                    const size_t n = std::min<size_t>(16384, archive_.size() - offset);
                    return sink.write(archive_.data() + offset, n);
                });
                return;
            // The head promises the full size, but the body ends at the first piece boundary at or
            // past the middle. With 100000 bytes, pieces start at 0, 8192 and so on to 49152; the
            // next offset, 57344, is past 50000 and the connection is dropped. The fixed piece
            // size stays within the archive as long as that has at least 16384 bytes.
            case Serve::Drop:
                res.set_content_provider(archive_.size(), type,
                                         [this](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset >= archive_.size() / 2) return false;  // hang up
                                             return sink.write(archive_.data() + offset, 8192);
                                         });
                return;
            // Each piece of up to 8192 bytes costs 15 ms, so about 33 pieces take half a second.
            // The rate stays near 540 KB per second, slow in total but never idle for long.
            case Serve::Slow:
                res.set_content_provider(archive_.size(), type,
                                         [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(15ms);
                                             return sink.write(archive_.data() + offset, std::min<size_t>(8192, length));
                                         });
                return;
            // Sends one piece so that the download has visibly begun, then goes silent. wait_for
            // gives up the mutex while it waits, so set() and requests() still work meanwhile. It
            // ends when the server is destroyed or after 10 seconds, whichever comes first, and
            // then breaks the connection.
            case Serve::Stall:
                res.set_content_provider(archive_.size(), type,
                                         [this](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0) return sink.write(archive_.data(), 8192);
                                             std::unique_lock lock(mutex_);
                                             release_.wait_for(lock, 10s, [this] { return released_; });
                                             return false;
                                         });
                return;
        }
    }

    // Read by the handlers without the lock, so it must not change after construction. Serving
    // other bytes takes a new server.
    std::string archive_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards released_, modes_ and requests_; mutable so that the const requests() can take it.
    mutable std::mutex mutex_;
    std::condition_variable release_;
    bool released_ = false;
    std::map<std::string, Serve> modes_;
    std::vector<std::string> requests_;
};

// One "install-progress" event, reduced to the fields the tests compare.
struct Progress {
    uint32_t progress;
    std::string message;
    bool completed;
};

std::string sha256_hex(const std::string& bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

// Members below are built anew for each test, so the recorded events start empty; the server and
// the digest are set in SetUp.
class NodeRuntime : public testing::ScratchEnv {
protected:
    // The order matters: the archive must exist before the server can serve it, and the server
    // must have its port before the addresses are put into the environment.
    void SetUp() override {
        ScratchEnv::SetUp();
        archive_ = build_archive("staging", true);
        server_ = std::make_unique<FakeDistServer>(archive_);
        setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", server_->base("official").c_str(), 1);
        setenv("KESTRUN_NODE_DIST_CHINA_CDN_URL", server_->base("cdn").c_str(), 1);
        setenv("KESTRUN_NODE_DIST_CHINA_ALT_URL", server_->base("alt").c_str(), 1);
        setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", server_->root().c_str(), 1);
        // Without a digest that matches the served archive, no source would be accepted and the
        // successful installs could not happen.
        set_digest(sha256_hex(archive_));
        // A low-speed window no healthy line misses on a busy machine; the tests of slow and
        // stalled lines shorten it.
        options_.download = DownloadLimits{2000ms, 1, 30000ms};
        options_.probe = ProbeLimits{1000ms, 1000ms};
    }
    // Stops the server and joins its thread before the base class does its own teardown.
    void TearDown() override {
        server_.reset();
        ScratchEnv::TearDown();
    }

    // Serves another archive, pinned, from the official source.
    void serve(const std::string& archive) {
        // A new server means a new port, and only the official address is updated here. The other
        // two still name the old server, which is gone, so callers need the official source to
        // succeed at the first try.
        server_ = std::make_unique<FakeDistServer>(archive);
        setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", server_->base("official").c_str(), 1);
        set_digest(sha256_hex(archive));
    }

    // The setting's name is derived from the archive name of the platform the test runs on, so the
    // right one is overridden on each system.
    void set_digest(const std::string& hex) {
        setenv(("KESTRUN_" + node_digest_setting(node_archive_name())).c_str(), hex.c_str(), 1);
    }

    // Each name gets its own folder under root, so one test can build several archives without
    // mixing their content.
    std::string build_archive(const std::string& name, bool with_npm,
                              const std::string& node_script = testing::kFixtureNodeScript,
                              const std::string& npm_cli = "// npm\n") {
        return testing::build_node_archive(root / name, with_npm, node_script, npm_cli);
    }

    // True or false fixes the order of the sources; nullopt leaves the choice to the probe.
    Result<std::string> install(std::optional<bool> china) { return install_bundled_node(app_, china, options_); }

    // Returns the progress of all installs in the test so far, in order, and leaves out other
    // events such as log lines. It also checks that each one belongs to the "node" step and
    // carries no error, so failed installs are held to that as well.
    std::vector<Progress> progress() const {
        std::vector<Progress> out;
        for (const auto& [name, payload] : events_->events()) {
            if (name != "install-progress") continue;
            EXPECT_EQ(payload["step"], "node");
            EXPECT_TRUE(payload["error"].is_null());
            out.push_back({payload["progress"].get<uint32_t>(), payload["message"], payload["completed"]});
        }
        return out;
    }
    std::vector<std::string> log_lines() const { return testing::log_messages(*events_); }
    // Compares whole lines and searches the entire test's log, so a match may stem from an earlier
    // install in the same test.
    bool logged(const std::string& line) const {
        for (const auto& l : log_lines()) {
            if (l == line) return true;
        }
        return false;
    }
    // Download folders, staging folders or set-aside runtimes left in the install root.
    bool download_folders_left() const { return testing::install_leftovers_present(data_home() / "Kestrun"); }
    // The dist part differs by source: path_of("cdn", "/binaries/node") gives
    // "/cdn/binaries/node/v22.22.1/" followed by the archive name.
    std::string path_of(const std::string& prefix, const std::string& dist) const {
        return "/" + prefix + dist + "/v22.22.1/" + node_archive_name();
    }

    fs::path node_dir() const { return data_home() / "Kestrun/node"; }

    std::string archive_;
    std::unique_ptr<FakeDistServer> server_;
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
    // Built from events_, so it has to stay declared after it; members are initialised in the
    // order of declaration.
    App app_{events_};
    NodeInstallOptions options_;
};

TEST_F(NodeRuntime, InstallsFromTheFirstSourceWithCheckedDigestAndCleansUp) {
    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, node_dir().string());
    EXPECT_EQ(bundled_node_exe(), node_dir() / "bin/node");
    EXPECT_TRUE(fs::exists(bundled_node_exe()));
    EXPECT_TRUE(fs::exists(bundled_npm_cli()));
    EXPECT_TRUE(fs::exists(node_dir() / "bin/npm"));
    EXPECT_TRUE(fs::exists(node_dir() / "include/node/filler.bin"));
    // symlink_status looks at the entry itself. A plain exists() follows links, and a link left
    // behind after its target was removed would wrongly count as gone.
    for (const char* gone : {"CHANGELOG.md", "LICENSE", "README.md", "bin/npx", "bin/corepack",
                             "lib/node_modules/corepack"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(node_dir() / gone))) << gone;
    }
    EXPECT_EQ(slurp(bundled_node_version_file()), "22.22.1");
    EXPECT_FALSE(download_folders_left());
    EXPECT_EQ(server_->requests(), std::vector<std::string>{path_of("official", "/dist")});

    const auto events = progress();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().progress, 10u);  // a preference was given: no probe
    EXPECT_EQ(events.front().message, "Downloading Node.js v22.22.1...");
    uint32_t last = 10;
    // Skips the opening event and the last two, which are fixed. Starting from 10 and rising by
    // more than 5 each time, the first percentage is 16 at the earliest, and at most ten fit up to
    // 70: 16, 22 and so on. Writing i + 2 on the left avoids an unsigned underflow.
    for (size_t i = 1; i + 2 < events.size(); ++i) {
        EXPECT_GT(events[i].progress, last + 5);
        EXPECT_GE(events[i].progress, 16u);
        EXPECT_LE(events[i].progress, 70u);
        EXPECT_TRUE(events[i].message.starts_with("Downloading Node.js... ")) << events[i].message;
        EXPECT_FALSE(events[i].completed);
        last = events[i].progress;
    }
    // Five events mean at least two percentages, so the loop above has compared one percentage
    // with another and not just with the start.
    EXPECT_GT(events.size(), 4u) << "percentage events expected";
    EXPECT_EQ(events[events.size() - 2].progress, 75u);
    EXPECT_EQ(events[events.size() - 2].message, "Extracting Node.js...");
    EXPECT_EQ(events.back().progress, 100u);
    EXPECT_EQ(events.back().message, "Node.js v22.22.1 installed");
    EXPECT_TRUE(events.back().completed);
    EXPECT_TRUE(logged("[Install] Platform=" + node_platform_id() + ", mirror=false, file=" + node_archive_name()));
    EXPECT_TRUE(logged("[Install] Download started from Official"));
    EXPECT_TRUE(logged("[Install] Node.js download complete: " + std::to_string(archive_.size()) + " bytes"));
    // What was fetched and unpacked, as it is on this system.
    EXPECT_TRUE(logged(fmt::format("[Install] Download size: {:.1f} KB", static_cast<double>(archive_.size()) / 1024.0)));
    const auto extracted = fmt::format("[Install] Node.js v22.22.1 ({}) extracted into {} in ", node_archive_name(),
                                       node_dir().string());
    EXPECT_TRUE(std::ranges::any_of(log_lines(), [&](const std::string& line) { return line.starts_with(extracted); }))
        << extracted;
    for (const auto& line : log_lines()) EXPECT_EQ(line.find("Windows"), std::string::npos) << line;

    // A second call finds the same release in place: no event, no request, no change.
    const auto before = events_->events().size();
    // No preference is given this time, yet no "Detecting network location..." event follows: the
    // runtime in place is recognised before the probe would run.
    auto again = install(std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(progress().size(), events.size());
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(events_->events().size(), before + 1);  // only the "already installed" log line
    EXPECT_TRUE(logged("[Install] Node.js already installed at: " + bundled_node_exe().string()));
}

// The China CDN and the alternative mirror change their labels with the order. After the official
// source they are "China CDN" and "China mirror"; when China comes first, the alternative is
// "China mirror (alt)". The last error names the source tried last.
TEST_F(NodeRuntime, SourcesAreTriedInTheOrderOfTheChinaFlag) {
    struct Case {
        bool china;
        std::vector<std::string> paths;
        std::vector<std::string> retries;
        std::string last_error;
    };
    const Case cases[] = {
        {false,
         {path_of("official", "/dist"), path_of("cdn", "/binaries/node"), path_of("alt", "/mirrors/node")},
         {"Retrying download (China CDN)...", "Retrying download (China mirror)..."},
         "China mirror: HTTP 404 Not Found"},
        {true,
         {path_of("cdn", "/binaries/node"), path_of("alt", "/mirrors/node"), path_of("official", "/dist")},
         {"Retrying download (China mirror (alt))...", "Retrying download (Official)..."},
         "Official: HTTP 404 Not Found"},
    };
    for (const char* prefix : {"official", "cdn", "alt"}) server_->set(prefix, Serve::NotFound);
    size_t seen = 0;
    for (const auto& c : cases) {
        auto installed = install(c.china);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Failed to download Node.js from all sources. Last error: " + c.last_error);
        auto requests = server_->requests();
        // The request list covers both cases, so only the part added since the previous case is
        // compared.
        EXPECT_EQ(std::vector<std::string>(requests.begin() + seen, requests.end()), c.paths);
        seen = requests.size();
        auto events = progress();
        // A run that fails everywhere sends the start event and one retry for each further source,
        // and never reaches extraction.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[events.size() - 2].message, c.retries[0]);
        EXPECT_EQ(events.back().message, c.retries[1]);
        EXPECT_FALSE(fs::exists(node_dir() / "bin/node"));
    }
    EXPECT_TRUE(logged("[Install] Official failed: Official: HTTP 404 Not Found"));
    EXPECT_FALSE(download_folders_left());
}

TEST_F(NodeRuntime, WithoutAPreferenceTheProbeDecidesAfterTheEventAtFive) {
    auto installed = install(std::nullopt);
    ASSERT_TRUE(installed) << installed.error();
    auto events = progress();
    EXPECT_EQ(events.front().progress, 5u);
    EXPECT_EQ(events.front().message, "Detecting network location...");
    // The loopback mirror answers at once: the China sources come first.
    EXPECT_EQ(server_->requests().front(), path_of("cdn", "/binaries/node"));
    EXPECT_TRUE(logged("[Install] Download started from China mirror"));
}

TEST_F(NodeRuntime, BrokenBodiesAndStalledLinesGiveWayToTheNextSource) {
    // Far shorter than the 10 seconds after which the fake server lets a stalled line go, so it is
    // the client that gives up first.
    options_.download.low_speed_window = 300ms;
    struct Case {
        Serve first;
        std::string warning_part;
    };
    // The order counts: the first text is also the beginning of the second, and the log is kept
    // between cases. With Drop first, its match cannot come from the stalled line.
    const Case cases[] = {
        {Serve::Drop, "[Install] Official failed: Official: Download error: "},
        {Serve::Stall, "[Install] Official failed: Official: Download error: Operation too slow"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Otherwise the second case would find the runtime installed by the first and make no
        // request.
        fs::remove_all(node_dir(), ec);
        server_->set("official", c.first);
        const auto started = std::chrono::steady_clock::now();
        auto installed = install(false);
        ASSERT_TRUE(installed) << installed.error();
        // Well below the server's own 10 second release, so a stalled download that merely waited
        // for that would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        bool warned = false;
        for (const auto& line : log_lines()) warned = warned || line.starts_with(c.warning_part);
        EXPECT_TRUE(warned) << c.warning_part;
        EXPECT_TRUE(fs::exists(bundled_npm_cli()));
    }
    auto events = progress();
    bool retried = false;
    for (const auto& e : events) retried = retried || e.message == "Retrying download (China CDN)...";
    EXPECT_TRUE(retried);

    // When every source breaks off, the last body error is the answer.
    fs::remove_all(node_dir());
    for (const char* prefix : {"official", "cdn", "alt"}) server_->set(prefix, Serve::Drop);
    auto installed = install(false);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(
        "Failed to download Node.js from all sources. Last error: China mirror: Download error: "))
        << installed.error();
    EXPECT_FALSE(download_folders_left());
}

TEST_F(NodeRuntime, ASlowButSteadyLineFinishes) {
    options_.download.low_speed_window = 300ms;
    server_->set("official", Serve::Slow);  // ~0.5 s in all, longer than one low-speed window
    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();
    // A single request shows that the slow source was not given up in favour of the next one.
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(NodeRuntime, WithoutALengthNoPercentagesAreSent) {
    server_->set("official", Serve::NoLength);
    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();
    auto events = progress();
    // Without a total there is nothing to take a percentage of, so just the start, the extraction
    // and the end remain.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].progress, 10u);
    EXPECT_EQ(events[1].progress, 75u);
    EXPECT_EQ(events[2].progress, 100u);
    EXPECT_TRUE(logged("[Install] Download size: not stated by the server"));
    EXPECT_TRUE(logged("[Install] Node.js download complete: " + std::to_string(archive_.size()) + " bytes"));
}

TEST_F(NodeRuntime, ALargeArchiveStatesItsSizeInMegabytes) {
    // Incompressible, so the archive is as large as its content.
    std::string npm_cli(3 * 1048576 / 2, '\0');
    for (auto& c : npm_cli) c = static_cast<char>(random());
    const auto archive = build_archive("large", true, testing::kFixtureNodeScript, npm_cli);
    // Makes sure the size is past one megabyte, so that the megabyte form is due. 1572864 bytes
    // would read "1.5 MB"; the real archive is a little larger.
    ASSERT_GT(archive.size(), 1048576u * 3 / 2);
    serve(archive);
    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(logged(fmt::format("[Install] Download size: {:.1f} MB", static_cast<double>(archive.size()) / 1048576.0)));
}

TEST_F(NodeRuntime, AnArchiveWithAnotherDigestGivesWayToTheNextSource) {
    server_->set("official", Serve::Other);
    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{path_of("official", "/dist"), path_of("cdn", "/binaries/node")}));
    EXPECT_TRUE(std::ranges::any_of(log_lines(), [](const std::string& line) {
        return line.starts_with("[Install] Official failed: Official: SHA-256 mismatch for ");
    }));
    EXPECT_TRUE(logged("[Install] Download started from China CDN"));
    EXPECT_EQ(slurp(bundled_node_version_file()), "22.22.1");

    // When every source serves another archive, nothing is unpacked.
    fs::remove_all(node_dir());
    for (const char* prefix : {"official", "cdn", "alt"}) server_->set(prefix, Serve::Other);
    // The first install has already sent an extraction event at 75. Only events after this count
    // belong to the second install, where 75 would mean that a rejected archive was being
    // unpacked.
    const auto events_before = progress().size();
    installed = install(false);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(
        "Failed to download Node.js from all sources. Last error: China mirror: SHA-256 mismatch for " +
        node_archive_name() + ": expected "))
        << installed.error();
    const auto events = progress();
    for (size_t i = events_before; i < events.size(); ++i) EXPECT_NE(events[i].progress, 75u);
    EXPECT_FALSE(fs::exists(node_dir() / "bin/node"));
    EXPECT_FALSE(download_folders_left());
}

// This text cannot be a SHA-256 digest at all, so the install fails before the first request
// instead of ending in a mismatch after a download.
TEST_F(NodeRuntime, AnInvalidPinnedDigestIsRefusedBeforeAnyDownload) {
    set_digest("not-a-digest");
    auto installed = install(false);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "No valid SHA-256 digest is configured for " + node_archive_name() + "; refusing to install it");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NodeRuntime, ExistingRuntimesAreKeptRepairedOrReplaced) {
    struct Case {
        const char* name;
        bool node;
        bool npm;
        const char* version;  // null: no version file
        bool keeps_stray_file;  // a replaced runtime folder goes whole
        size_t requests;
    };
    const Case cases[] = {
        {"same release", true, true, "22.22.1", true, 0},
        {"npm missing", true, false, "22.22.1", false, 1},
        {"older release", true, true, "20.11.0", false, 1},
        {"no version file", true, true, nullptr, false, 1},
        {"node missing", false, true, "22.22.1", false, 1},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(node_dir(), ec);
        // Serves as a marker: it survives if the folder was left alone and vanishes if the runtime
        // was replaced as a whole.
        write_text(node_dir() / "stray.txt", "left over");
        // This text is no runnable program, yet the "same release" case accepts it. An existing
        // runtime is judged by its files and recorded version, without being started.
        if (c.node) write_text(bundled_node_exe(), "old node");
        if (c.npm) write_text(bundled_npm_cli(), "// old npm");
        if (c.version) write_text(bundled_node_version_file(), c.version);
        const auto before = server_->requests().size();
        auto installed = install(false);
        ASSERT_TRUE(installed) << c.name << ": " << installed.error();
        EXPECT_EQ(server_->requests().size() - before, c.requests) << c.name;
        EXPECT_EQ(fs::exists(node_dir() / "stray.txt"), c.keeps_stray_file) << c.name;
        EXPECT_EQ(slurp(bundled_node_version_file()), "22.22.1") << c.name;
    }
    EXPECT_TRUE(logged("[Install] Node.js exists but npm-cli.js is MISSING \u2014 will re-extract"));
}

TEST_F(NodeRuntime, AFailedUpdateLeavesTheWorkingRuntimeInPlaceAndNothingBehind) {
    // An archive that breaks off half-way through unpacking (as a full disk would leave
    // tar), pinned so that it passes the digest check.
    const auto truncated = archive_.substr(0, archive_.size() / 2);
    // A complete archive with a matching digest whose node reports another release, so only
    // running the unpacked program reveals the mismatch.
    const auto wrong_version = build_archive("staging-wrong-version", true, "#!/bin/sh\necho v20.11.0\n");
    const auto no_npm = build_archive("staging-no-npm", false);
    struct Case {
        const char* name;
        // Empty means that the sources answer 404.
        std::string served;   // by every source
        std::string digest;   // pinned
        std::string error_start;
    };
    // Each case gets one step further than the last: download, digest, extraction, the version
    // check, and then the check for npm. The wrong digest has the full 64 hex digits, so it passes
    // the format check and fails only on comparison.
    const Case cases[] = {
        {"no source answers", "", sha256_hex(archive_), "Failed to download Node.js from all sources. Last error: "},
        {"wrong digest", archive_, std::string(63, '0') + "f",
         "Failed to download Node.js from all sources. Last error: China mirror: SHA-256 mismatch for "},
        {"extraction breaks off", truncated, sha256_hex(truncated), "Extract failed: "},
        {"another release unpacked", wrong_version, sha256_hex(wrong_version),
         "The unpacked Node.js does not run as v22.22.1: v20.11.0"},
        {"npm missing", no_npm, sha256_hex(no_npm),
         "Node.js extraction incomplete: npm not found. Please enable long paths in Windows or try reinstalling."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(node_dir(), ec);
        write_text(bundled_node_exe(), "old node");
        write_text(bundled_npm_cli(), "// old npm");
        write_text(bundled_node_version_file(), "20.11.0");
        // The archive is fixed when a server is built, so each case needs a new one. Its port is
        // new too, which is why all three addresses are set again.
        server_ = std::make_unique<FakeDistServer>(c.served);
        setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", server_->base("official").c_str(), 1);
        setenv("KESTRUN_NODE_DIST_CHINA_CDN_URL", server_->base("cdn").c_str(), 1);
        setenv("KESTRUN_NODE_DIST_CHINA_ALT_URL", server_->base("alt").c_str(), 1);
        for (const char* prefix : {"official", "cdn", "alt"}) {
            // All three sources behave alike, so the fallback cannot hide the failure under test.
            server_->set(prefix, c.served.empty() ? Serve::NotFound : Serve::Archive);
        }
        set_digest(c.digest);
        auto installed = install(false);
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
        // The old texts are still there, so the failed update neither replaced nor damaged the
        // runtime that was in use.
        EXPECT_EQ(slurp(bundled_node_exe()), "old node");
        EXPECT_EQ(slurp(bundled_npm_cli()), "// old npm");
        EXPECT_EQ(slurp(bundled_node_version_file()), "20.11.0");
        // Holds for the older release as well: this check does not ask for the version that an
        // install would bring.
        EXPECT_TRUE(is_bundled_node_installed());
        EXPECT_FALSE(download_folders_left());
    }
}

TEST_F(NodeRuntime, LeftoversOfAnInterruptedUpdateAreClearedOnTheNextRun) {
    const auto install_root = data_home() / "Kestrun";
    struct Case {
        const char* name;
        bool runtime_in_place;  // in node/, else only set aside as node.old-*
        const char* version;    // of that runtime
        size_t requests;
        const char* node_after;  // null: the one downloaded
    };
    const Case cases[] = {
        {"killed while unpacking an update", true, "20.11.0", 1, nullptr},
        {"killed between the renames of a swap", false, "22.22.1", 0, "node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(install_root, ec);
        // The second case has nothing in node/ and a complete runtime under its set-aside name. It
        // is expected back in place with no request, since its version is already the wanted one.
        const auto runtime = c.runtime_in_place ? node_dir() : install_root / "node.old-a1b2c3";
        write_text(runtime / "bin/node", "node");
        write_text(runtime / "lib/node_modules/npm/bin/npm-cli.js", "// npm");
        // Spelled out by hand, because bundled_node_version_file() would point into node/ even
        // when the runtime lies in the set-aside folder.
        write_text(runtime / ".kestrun-node-version", c.version);
        write_text(install_root / "node.staging-x1y2z3/bin/node", "half a node");
        write_text(install_root / ".download-q1w2e3" / node_archive_name(), "half an archive");
        // Staging left by another package in the same install root has to go as well, since the
        // check at the end covers the whole root.
        write_text(install_root / "drumvale.staging-k1l2m3/package.json", "{}");
        const auto before = server_->requests().size();
        auto installed = install(false);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(server_->requests().size() - before, c.requests);
        // The text written above proves that the old runtime was restored; the fixture script
        // proves that a new one was unpacked.
        if (c.node_after) EXPECT_EQ(slurp(bundled_node_exe()), c.node_after);
        else EXPECT_EQ(slurp(bundled_node_exe()), testing::kFixtureNodeScript);
        EXPECT_EQ(slurp(bundled_node_version_file()), "22.22.1");
        EXPECT_FALSE(download_folders_left());
    }
}

// The release is recorded inside the new runtime before it goes into place: an update
// cut right after the swap (a kill, a power cut) leaves a runtime that names its release,
// and the next start finds it complete without any network.
TEST_F(NodeRuntime, AnUpdateCutRightAfterTheSwapLeavesAVersionedRuntime) {
    write_text(bundled_node_exe(), "old node");
    write_text(bundled_npm_cli(), "// old npm");
    write_text(bundled_node_version_file(), "20.11.0");
    // Fails the install at the point just after the new runtime has taken its place. The error
    // comes back unchanged and the swap is not undone, so the new files must be found below.
    options_.after_swap = [] { return Status(fail("cut right after the swap")); };
    auto installed = install(false);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "cut right after the swap");
    EXPECT_EQ(slurp(bundled_node_exe()), testing::kFixtureNodeScript);
    EXPECT_EQ(slurp(bundled_node_version_file()), "22.22.1");

    // Offline now: no source answers, and none is needed.
    options_.after_swap = nullptr;
    server_.reset();
    for (const char* name : {"KESTRUN_NODE_DIST_OFFICIAL_URL", "KESTRUN_NODE_DIST_CHINA_CDN_URL",
                             "KESTRUN_NODE_DIST_CHINA_ALT_URL"}) {
        // With the server gone as well, an attempt to download would end in an error, so success
        // means that the files on disk were enough.
        setenv(name, "http://127.0.0.1:9", 1);
    }
    auto again = install(false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(logged("[Install] Node.js already installed at: " + bundled_node_exe().string()));
}

// A stop during the download ends it where it waits: no other source is tried, nothing is
// unpacked, the runtime in place stays and nothing is left behind.
TEST_F(NodeRuntime, AStopDuringTheDownloadEndsItAtOnce) {
    write_text(bundled_node_exe(), "old node");
    write_text(bundled_npm_cli(), "// old npm");
    write_text(bundled_node_version_file(), "20.11.0");
    server_->set("official", Serve::Stall);  // the first piece, then nothing until released
    options_.download.low_speed_window = 60s;  // only the stop can end this wait
    std::stop_source stop;
    options_.stop = stop.get_token();
    // std::launch::async forces a separate thread. A deferred call would not start until get(),
    // and the loop below would wait in vain for the download to begin.
    auto installing = std::async(std::launch::async, [&] { return install(false); });
    // The download has begun once the answer's head is in.
    bool downloading = false;
    // Up to 3000 rounds of 10 ms, so about 30 seconds before the test gives up. Stopping earlier
    // could cancel the install before it reached the download.
    for (int i = 0; i < 3000 && !downloading; ++i) {
        downloading = logged("[Install] Download started from Official");
        if (!downloading) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(downloading);
    stop.request_stop();
    ASSERT_EQ(installing.wait_for(30s), std::future_status::ready) << "the stop did not end the download";
    auto installed = installing.get();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Cancelled");
    // The stalled server hangs up by itself after 10 seconds, and that would send the installer on
    // to the next source. One request alone shows that the stop ended the download.
    EXPECT_EQ(server_->requests(), std::vector<std::string>{path_of("official", "/dist")});
    EXPECT_TRUE(logged("[Install] Download from Official cancelled"));
    EXPECT_EQ(slurp(bundled_node_exe()), "old node");
    EXPECT_EQ(slurp(bundled_node_version_file()), "20.11.0");
    EXPECT_FALSE(download_folders_left());
}

// A folder with the lock file's name makes locking fail even for root, whom file permissions would
// not hold back. The first install succeeds regardless because a complete runtime is recognised
// before the lock is taken; the second one proves that the lock really cannot be had.
TEST_F(NodeRuntime, ACompleteRuntimeNeedsNoLockOnTheInstallRoot) {
    write_text(bundled_node_exe(), "node");
    write_text(bundled_npm_cli(), "// npm");
    write_text(bundled_node_version_file(), "22.22.1");
    // The lock cannot be had (as on a read-only install root).
    fs::create_directories(data_home() / "Kestrun/.install.lock");
    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, node_dir().string());

    // A runtime that needs work does need the lock.
    write_text(bundled_node_version_file(), "20.11.0");
    installed = install(false);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Failed to lock install dir: ")) << installed.error();
}

TEST_F(NodeRuntime, CommandAnswersTheNodeFolder) {
    const auto* spec = command_table().find("install_bundled_node");
    ASSERT_NE(spec, nullptr);
    // Through the command the limits come from the settings.
    setenv("KESTRUN_NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS", "2000", 1);
    // Lets the test wait for the reply even if the command answers from another thread. The reply
    // callback refers to this local, so the test must not leave before get() returns; a second
    // reply would throw, as a promise can be set only once.
    std::promise<std::pair<bool, std::string>> answer;
    Call call;
    call.name = "install_bundled_node";
    call.args = json{{"useChinaMirror", false}};
    call.app = app_;
    call.reply = ReplyChannel([&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
    run_command(*spec, call);
    auto [ok, text] = answer.get_future().get();
    EXPECT_TRUE(ok) << text;
    // The reply is JSON text, so the path arrives as a quoted string and has to be parsed before
    // it is compared.
    EXPECT_EQ(json::parse(text), node_dir().string());
}

TEST_F(NodeRuntime, FromAnEmptyRootTheRuntimeAndThenTheDependenciesInstall) {
    auto node = platform::find_program("node", platform::env("PATH").value_or("/usr/bin:/bin"));
    if (!node) GTEST_SKIP() << "no node on this machine";
    // The fixture runtime's node runs the machine's node; its npm is the fake entry script.
    serve(build_archive("staging-working", true,
                        "#!/bin/sh\n[ \"$1\" = --version ] && { echo v22.22.1; exit 0; }\nexec '" + node->string() +
                            "' \"$@\"\n",
                        slurp(fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes/npm-cli.js")));
    // The script answers --version itself, because the machine's node may be another release and
    // the check of the unpacked runtime would then refuse it. Other calls are passed on to the
    // real node with their arguments unchanged.
    auto installed = install(false);
    ASSERT_TRUE(installed) << installed.error();

    // The gateway package as its installer leaves it.
    const auto root_dir = data_home() / "Kestrun";
    write_text(root_dir / "drumvale/package.json", R"({"name": "drumvale"})");
    write_text(root_dir / "drumvale/package-lock.json", R"({"lockfileVersion": 3})");
    write_text(root_dir / "drumvale/dist/index.js", "");
    write_text(root_dir / "bin/drumvale", "#!/bin/sh\n");
    // Tells the fake npm which five packages its "ci" run is to create, so no registry is needed
    // for the dependencies.
    write_text(root / "npm-control.json",
               json{{"ci", {{"create", {"dotenv", "express", "ws", "commander", "zod"}}}}}.dump());
    setenv("FAKE_NPM_CONTROL", (root / "npm-control.json").c_str(), 1);
    setenv("FAKE_NPM_LOG", (root / "npm-runs.jsonl").c_str(), 1);
    // A runtime and a gateway package alone do not count as complete; the same check must turn
    // true once the dependencies are in.
    EXPECT_FALSE(bundled_install_complete());

    auto npm_options = NpmInstallOptions::from_settings();
    npm_options.install_timeout_seconds = 30;
    npm_options.rebuild_timeout_seconds = 30;
    auto dependencies = install_drumvale_dependencies(app_, false, npm_options);
    ASSERT_TRUE(dependencies) << dependencies.error();
    EXPECT_TRUE(bundled_install_complete());
    const auto runs = slurp(root / "npm-runs.jsonl");
    // The log holds one JSON object per line, so the text up to the first line break is the first
    // run.
    const auto first_run = json::parse(runs.substr(0, runs.find('\n')));
    // The script path must lead to the npm inside the freshly installed runtime, which rules out
    // an npm found elsewhere on the machine. canonical() resolves symbolic links in the expected
    // path before the comparison.
    EXPECT_EQ(fs::path(first_run["script"].get<std::string>()), fs::canonical(bundled_npm_cli()));
}

}  // namespace
}  // namespace kestrun::install

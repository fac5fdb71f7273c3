// The runtime archive's expected digest from the release's SHASUMS256.txt, with no digest
// pinned: the settings of a release build. The distribution hosts are the fake download
// host serving a folder laid out as the Node.js distribution site.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "install/node_digest.h"
#include "install/node_runtime.h"
#include "install/paths.h"
#include "install/staging.h"
#include "install_fixture.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "shell/settings.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

std::string sha256_hex(const std::string& bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

TEST(ChecksumList, GivesTheDigestOfExactlyTheArchive) {
    const std::string file = "node-v22.22.1-linux-x64.tar.gz";
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const std::string upper(64, 'C');
    struct Case {
        const char* name;
        std::string text;
        std::string digest;  // empty: refused
        std::string error;
    };
    const Case cases[] = {
        {"listed among others", b + "  node-v22.22.1-linux-arm64.tar.gz\n" + a + "  " + file + "\n", a, ""},
        {"no final newline", a + "  " + file, a, ""},
        {"upper-case digest", upper + "  " + file + "\n", std::string(64, 'c'), ""},
        {"blank lines", "\n" + a + "  " + file + "\n\n", a, ""},
        {"not listed", b + "  node-v22.22.1-linux-x64.tar.xz\n", "", "SHASUMS256.txt does not list " + file},
        {"name with a suffix", a + "  " + file + ".sig\n", "", "SHASUMS256.txt does not list " + file},
        {"name in a folder", a + "  ./" + file + "\n", "", "SHASUMS256.txt does not list " + file},
        {"one space", a + " " + file + "\n", "", "SHASUMS256.txt holds a malformed line"},
        {"three spaces", a + "   " + file + "\n", "", "SHASUMS256.txt holds a malformed line"},
        {"binary-mode star", a + " *" + file + "\n", "", "SHASUMS256.txt holds a malformed line"},
        {"short digest", std::string(63, 'a') + "  " + file + "\n", "", "SHASUMS256.txt holds a malformed line"},
        {"not hex", std::string(64, 'g') + "  " + file + "\n", "", "SHASUMS256.txt holds a malformed line"},
        {"carriage return", a + "  " + file + "\r\n", "", "SHASUMS256.txt does not list " + file},
        {"listed twice", a + "  " + file + "\n" + b + "  " + file + "\n", "",
         "SHASUMS256.txt lists " + file + " more than once"},
        {"an archive served as the list", std::string("\x1f\x8b\x08\x00", 4) + "binary", "",
         "SHASUMS256.txt holds a malformed line"},
        {"empty", "", "", "SHASUMS256.txt does not list " + file},
    };
    for (const auto& c : cases) {
        auto digest = digest_from_checksum_list(c.text, file);
        if (c.digest.empty()) {
            ASSERT_FALSE(digest) << c.name;
            EXPECT_EQ(digest.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(digest) << c.name << ": " << digest.error();
            EXPECT_EQ(*digest, c.digest) << c.name;
        }
    }
}

// The fake download host (tests/fakes/download_host.cpp) serving `folder`.
class DownloadHost {
public:
    DownloadHost(const fs::path& folder, const fs::path& work) : requests_(work / "requests.log") {
        const auto ready = work / "port";
        fs::remove(ready);
        fs::remove(requests_);
        Command command;
        command.program = testing::fake_program("download_host").string();
        command.arg(folder.string()).arg(ready.string()).arg(requests_.string());
        auto child = platform::spawn(command);
        EXPECT_TRUE(child) << child.error();
        if (!child) return;
        child_ = std::move(*child);
        for (int i = 0; i < 500 && slurp(ready).empty(); ++i) std::this_thread::sleep_for(10ms);
        std::istringstream(slurp(ready)) >> port_;
        EXPECT_GT(port_, 0) << "the download host did not start";
    }
    ~DownloadHost() {
        if (child_.pid() > 0) child_.kill_tree();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream lines(slurp(requests_));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }

private:
    fs::path requests_;
    platform::Child child_;
    int port_ = 0;
};

class NodeChecksums : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        // A release build: no digest pinned for any archive.
        for (const auto& name : {node_digest_setting(node_archive_name()),
                                 node_digest_setting("node-v22.22.1-linux-arm64.tar.gz")}) {
            unsetenv(("KESTRUN_" + name).c_str());
            ASSERT_EQ(settings::get(name), "");
        }
        archive_ = testing::build_node_archive(root / "build", true);
        site_ = root / "site";
        options_.download = DownloadLimits{2000ms, 1, 1000ms};
    }
    void TearDown() override {
        host_.reset();
        ScratchEnv::TearDown();
    }

    // The official site and the two mirrors as folders of the one host.
    fs::path official_dir() const { return site_ / "dist/v22.22.1"; }
    fs::path mirror_dir() const { return site_ / "binaries/node/v22.22.1"; }
    std::string sums_line(const std::string& digest) const { return digest + "  " + node_archive_name() + "\n"; }

    // Publishes the archive (everywhere) and the given sums lists; then starts the host.
    // An empty official base means the official site cannot be reached.
    void start(const std::optional<std::string>& official_sums, const std::optional<std::string>& mirror_sums,
               bool official_reachable = true) {
        for (const auto& dir : {official_dir(), mirror_dir(), site_ / "mirrors/node/v22.22.1"}) {
            write_text(dir / node_archive_name(), archive_);
        }
        if (official_sums) write_text(official_dir() / "SHASUMS256.txt", *official_sums);
        if (mirror_sums) write_text(mirror_dir() / "SHASUMS256.txt", *mirror_sums);
        host_ = std::make_unique<DownloadHost>(site_, root);
        // Port 9 on loopback: nothing listens there, the connection is refused at once.
        const auto official = official_reachable ? host_->base() : std::string("http://127.0.0.1:9");
        setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", official.c_str(), 1);
        setenv("KESTRUN_NODE_DIST_CHINA_CDN_URL", host_->base().c_str(), 1);
        setenv("KESTRUN_NODE_DIST_CHINA_ALT_URL", host_->base().c_str(), 1);
    }

    Result<std::string> install() { return install_bundled_node(app_, false, options_); }
    bool logged(const std::string& line) const {
        const auto lines = testing::log_messages(*events_);
        return std::ranges::find(lines, line) != lines.end();
    }

    std::string archive_;
    fs::path site_;
    std::unique_ptr<DownloadHost> host_;
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
    App app_{events_};
    NodeInstallOptions options_;
};

TEST_F(NodeChecksums, ARuntimeInstallsWithTheDigestFromTheOfficialSums) {
    start(std::string(64, 'b') + "  node-v22.22.1-win-x64.zip\n" + sums_line(sha256_hex(archive_)), std::nullopt);
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(is_bundled_node_installed());
    EXPECT_EQ(slurp(bundled_node_version_file()), "22.22.1");
    EXPECT_EQ(host_->requests(), (std::vector<std::string>{"/dist/v22.22.1/SHASUMS256.txt",
                                                           "/dist/v22.22.1/" + node_archive_name()}));
    EXPECT_TRUE(logged("[Install] Expected SHA-256 of " + node_archive_name() + " taken from SHASUMS256.txt of Official"));
    EXPECT_FALSE(install_leftovers_present(app_data_dir()));
}

TEST_F(NodeChecksums, AMirrorsSumsServeOnlyWhenTheOfficialSiteCannotBeReached) {
    start(std::nullopt, sums_line(sha256_hex(archive_)), false);
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(logged("[Install] Official site not reachable; using a mirror's SHASUMS256.txt"));
    EXPECT_TRUE(logged("[Install] Expected SHA-256 of " + node_archive_name() + " taken from SHASUMS256.txt of China CDN"));
    EXPECT_EQ(host_->requests().front(), "/binaries/node/v22.22.1/SHASUMS256.txt");
}

TEST_F(NodeChecksums, WithoutAUsableListNothingIsDownloaded) {
    struct Case {
        const char* name;
        std::optional<std::string> official;
        std::optional<std::string> mirror;
        std::string reason;
    };
    const std::string other_digest(64, 'e');
    const Case cases[] = {
        // The official site answered: a mirror's list is not asked for.
        {"official list missing", std::nullopt, sums_line(other_digest), "Official: HTTP 404 Not Found"},
        {"official list lacks the file", std::string(64, 'b') + "  node-v22.22.1-win-x64.zip\n",
         sums_line(other_digest), "Official: SHASUMS256.txt does not list " + node_archive_name()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.reset();
        std::error_code ec;
        fs::remove_all(site_, ec);
        start(c.official, c.mirror);
        auto installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "No valid SHA-256 digest is available for " + node_archive_name() + " (" +
                                         c.reason + "); refusing to install it");
        EXPECT_EQ(host_->requests(), std::vector<std::string>{"/dist/v22.22.1/SHASUMS256.txt"});
        EXPECT_FALSE(fs::exists(bundled_node_dir()));
    }

    // Neither the official site nor any mirror has one.
    host_.reset();
    fs::remove_all(site_);
    start(std::nullopt, std::nullopt, false);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "No valid SHA-256 digest is available for " + node_archive_name() +
                                     " (China CDN: HTTP 404 Not Found); refusing to install it");
    for (const auto& path : host_->requests()) EXPECT_TRUE(path.ends_with("/SHASUMS256.txt")) << path;
}

TEST_F(NodeChecksums, ThePublishedListIsReadOnlyOverHttps) {
    start(sums_line(sha256_hex(archive_)), std::nullopt);
    setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", "http://nodejs.example.test", 1);
    setenv("KESTRUN_NODE_DIST_CHINA_CDN_URL", "http://cdn.example.test", 1);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "No valid SHA-256 digest is available for " + node_archive_name() +
                                     " (Official: http://nodejs.example.test/dist/v22.22.1/SHASUMS256.txt is not an "
                                     "https address); refusing to install it");
    EXPECT_TRUE(host_->requests().empty());
}

}  // namespace
}  // namespace kestrun::install

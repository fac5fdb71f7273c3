// The runtime archive's expected digest from the release's SHASUMS256.txt, with no digest
// pinned: the settings of a release build. A list counts only with a Node.js releaser's
// signature; the tests' releaser is a key pair gpg makes for them, whose public key the
// test-only setting NODE_RELEASE_TEST_KEY_FILE adds to the packaged keys. The
// distribution hosts are the fake download host serving a folder laid out as the Node.js
// distribution site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "install/node_digest.h"
#include "install/node_runtime.h"
#include "install/paths.h"
#include "install/release_signature.h"
#include "install/staging.h"
#include "install_fixture.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "shell/runners.h"
#include "shell/settings.h"
#include "support/download_host.h"
#include "support/release_keys.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

// Digest of the archive bytes the tests built themselves, used for the matching list line and for
// the pinned setting.
std::string sha256_hex(const std::string& bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

// A usable line is 64 hex digits, exactly two spaces and the name up to the newline. The name must
// match as a whole, and one archive listed twice is refused rather than resolved in favour of
// either line.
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
    // The error tells two kinds of refusal apart. A line of the wrong shape is "malformed", such
    // as 63 digits or one space. A well-shaped line for another name just leaves the archive
    // unlisted: a carriage return counts as part of the name, so a CR LF list does not name the
    // file. Upper-case digits are accepted and come back in lower case. The explicit length 4
    // keeps the zero byte in the binary sample.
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

// How a release folder publishes its checksum list.
enum class Sums {
    None,
    Unsigned,             // SHASUMS256.txt alone
    ClearSigned,          // and SHASUMS256.txt.asc by the releaser (as Node.js publishes them)
    Detached,             // and SHASUMS256.txt.sig by the releaser
    StrangerSigned,       // SHASUMS256.txt.asc by a key no one trusts
    TamperedClearSigned,  // SHASUMS256.txt.asc by the releaser, its digest changed afterwards
    TamperedDetached,     // SHASUMS256.txt changed after its detached signature was made
    LineOutsideSignature,  // a signed list without the archive, its line added after the signature
    PackedSigned           // SHASUMS256.txt.asc a signed (compressed) message, not clear-signed
};

// Runs the whole install against a local download host. A test calls start() with the state of the
// two lists, which rebuilds the site and points the three distribution settings at it, then
// install(), and judges the outcome by the result, the log, the files on disk and the requests the
// host saw.
class NodeChecksums : public testing::ScratchEnv {
protected:
    // The key pairs are shared by the tests of this suite through get(), so they are discarded
    // only after the last one.
    static void TearDownTestSuite() { testing::ReleaseTestKeys::discard(); }

    void SetUp() override {
        ScratchEnv::SetUp();
        // A release build: no digest pinned for any archive.
        for (const auto& name : {node_digest_setting(node_archive_name()),
                                 node_digest_setting("node-v22.22.1-linux-arm64.tar.gz")}) {
            unsetenv(("KESTRUN_" + name).c_str());
            // Proves that no digest comes from elsewhere once the variable is gone; otherwise the
            // install could succeed without reading a list.
            ASSERT_EQ(settings::get(name), "");
        }
        // A fatal failure in SetUp keeps the test body from running, so missing gpg tools show up
        // as this message and not as puzzling signature errors.
        ASSERT_FALSE(keys().releaser().empty()) << "gpg could not make the test keys (Debian's gpg and gpg-agent)";
        keys().use();
        archive_ = testing::build_node_archive(root / "build", true);
        site_ = root / "site";
        options_.download = DownloadLimits{2000ms, 1, 30000ms};  // no line here stalls
    }
    void TearDown() override {
        // The host serves a folder below the scratch root, so it goes before the base class cleans
        // up.
        host_.reset();
        testing::ReleaseTestKeys::stop_using();
        // The pinned case is the last of its table and leaves its digest set, which would let
        // later tests install without a list.
        unsetenv(("KESTRUN_" + node_digest_setting(node_archive_name())).c_str());
        ScratchEnv::TearDown();
    }
    static testing::ReleaseTestKeys& keys() { return testing::ReleaseTestKeys::get(); }

    // The official site and the two mirrors as folders of the one host.
    fs::path official_dir() const { return site_ / "dist/v22.22.1"; }
    fs::path mirror_dir() const { return site_ / "binaries/node/v22.22.1"; }
    std::string sums_line(const std::string& digest) const { return digest + "  " + node_archive_name() + "\n"; }
    // Lists another archive first with a filler digest, so the digest has to be chosen by name and
    // not by position.
    std::string right_sums() const {
        return std::string(64, 'b') + "  node-v22.22.1-win-x64.zip\n" + sums_line(sha256_hex(archive_));
    }

    // Writes only the files that belong to the given state. In the signed states that must be
    // refused, the true digest of the archive is still present in the text, so an installer that
    // skipped the signature check would succeed and the test would notice.
    void publish(const fs::path& dir, Sums sums) {
        const auto list = right_sums();
        const auto txt = dir / "SHASUMS256.txt";
        const auto asc = dir / "SHASUMS256.txt.asc";
        const auto sig = dir / "SHASUMS256.txt.sig";
        switch (sums) {
            case Sums::None:
                return;
            case Sums::Unsigned:
                write_text(txt, list);
                return;
            case Sums::ClearSigned:
                write_text(txt, list);
                write_text(asc, keys().clear_sign(list, keys().releaser()));
                return;
            case Sums::Detached:
                write_text(txt, list);
                write_text(sig, keys().detach_sign(list, keys().releaser()));
                return;
            case Sums::StrangerSigned:
                // No plain SHASUMS256.txt is written beside it, so the signed file is the only
                // list on offer.
                write_text(asc, keys().clear_sign(list, keys().stranger()));
                return;
            case Sums::TamperedClearSigned: {
                const std::string other(64, 'e');
                auto signed_text = keys().clear_sign(sums_line(other), keys().releaser());
                // The signature was made over 64 times "e"; swapping in the true digest afterwards
                // makes the content right and the signature wrong.
                signed_text.replace(signed_text.find(other), other.size(), sha256_hex(archive_));
                write_text(asc, signed_text);
                return;
            }
            case Sums::TamperedDetached:
                // The signature covers a list with a different digest from the one written next to
                // it, so it is well formed and by the right key but does not match.
                write_text(sig, keys().detach_sign(sums_line(std::string(64, 'e')), keys().releaser()));
                write_text(txt, list);
                return;
            case Sums::PackedSigned:
                write_text(asc, keys().pack_signed(list, keys().releaser()));
                return;
            case Sums::LineOutsideSignature:
                // The signed part names only the Windows archive, and the line for this archive
                // follows the end of the signature. Reading the file as a whole would find a
                // correct digest; reading only the verified text finds none.
                write_text(asc, keys().clear_sign(std::string(64, 'b') + "  node-v22.22.1-win-x64.zip\n",
                                                  keys().releaser()) +
                                    sums_line(sha256_hex(archive_)));
                return;
        }
    }

    // Publishes the archive (everywhere) and the lists; then starts the host. Port 9 on
    // loopback stands for an official site that cannot be reached: nothing listens there,
    // the connection is refused at once.
    void start(Sums official, Sums mirror, bool official_reachable = true) {
        // Stop the old host before its folder is removed. The new one also begins with an empty
        // request record, which the request checks rely on.
        host_.reset();
        std::error_code ec;
        fs::remove_all(site_, ec);
        // The archive is available in all three places, so a refusal can only come from the list
        // and not from a failed download. The third folder never gets a list.
        for (const auto& dir : {official_dir(), mirror_dir(), site_ / "mirrors/node/v22.22.1"}) {
            write_text(dir / node_archive_name(), archive_);
        }
        publish(official_dir(), official);
        publish(mirror_dir(), mirror);
        host_ = std::make_unique<testing::DownloadHost>(site_, root);
        // The host has to exist by now, as its address is known only once it is running.
        const auto official_url = official_reachable ? host_->base() : std::string("http://127.0.0.1:9");
        setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", official_url.c_str(), 1);
        // Both mirrors share the official site's host and are told apart only by their paths.
        setenv("KESTRUN_NODE_DIST_CHINA_CDN_URL", host_->base().c_str(), 1);
        setenv("KESTRUN_NODE_DIST_CHINA_ALT_URL", host_->base().c_str(), 1);
    }

    Result<std::string> install() { return install_bundled_node(app_, false, options_); }
    // Matches a complete message, not a part of one.
    bool logged(const std::string& line) const {
        const auto lines = testing::log_messages(*events_);
        return std::ranges::find(lines, line) != lines.end();
    }
    // True if any site was asked for the archive. Requests for the list or its signatures end in
    // other names and do not count.
    bool archive_requested() const {
        return std::ranges::any_of(host_->requests(),
                                   [&](const std::string& path) { return path.ends_with(node_archive_name()); });
    }

    std::string archive_;
    fs::path site_;
    std::unique_ptr<testing::DownloadHost> host_;
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
    // Built from events_, which therefore has to be declared before it.
    App app_{events_};
    NodeInstallOptions options_;
};

// Each row publishes the lists in some state and names the site whose list must supply the digest,
// or the reason for refusing. Sites are tried in order, and a list that fails its check does not
// end the search.
TEST_F(NodeChecksums, AListIsTrustedExactlyWhenAReleaserSignedIt) {
    struct Case {
        const char* name;
        Sums official;
        Sums mirror;
        bool official_reachable;
        bool pinned;          // the archive's digest is set in the settings
        std::string source;   // whose list gave the digest; empty: nothing is installed
        std::string reason;   // of a refusal: what the error says of the official site's list
    };
    const std::string file = node_archive_name();
    // With an unsigned official list and a signed mirror list, the official one is passed over and
    // the digest comes from "China CDN". With the official site down and the mirror's list
    // unsigned, nothing is left and the install is refused. A pinned digest needs no list, so that
    // row succeeds with none published and the official site unreachable.
    const Case cases[] = {
        {"signed official", Sums::ClearSigned, Sums::None, true, false, "Official", ""},
        {"signed official, detached signature", Sums::Detached, Sums::None, true, false, "Official", ""},
        {"signed mirror, official down", Sums::None, Sums::ClearSigned, false, false, "China CDN", ""},
        {"unsigned official, signed mirror", Sums::Unsigned, Sums::ClearSigned, true, false, "China CDN", ""},
        {"unsigned mirror, official down", Sums::None, Sums::Unsigned, false, false, "",
         "China CDN: SHASUMS256.txt is not signed (neither SHASUMS256.txt.asc nor SHASUMS256.txt.sig is published)"},
        {"unsigned official", Sums::Unsigned, Sums::None, true, false, "",
         "Official: SHASUMS256.txt is not signed (neither SHASUMS256.txt.asc nor SHASUMS256.txt.sig is published)"},
        {"wrong key", Sums::StrangerSigned, Sums::None, true, false, "",
         "Official: SHASUMS256.txt.asc does not verify: not signed by a Node.js release key"},
        {"tampered list", Sums::TamperedClearSigned, Sums::None, true, false, "",
         "Official: SHASUMS256.txt.asc does not verify: bad signature"},
        {"tampered list beside its signature", Sums::TamperedDetached, Sums::None, true, false, "",
         "Official: SHASUMS256.txt.sig does not verify: bad signature"},
        {"a line outside the signed part", Sums::LineOutsideSignature, Sums::None, true, false, "",
         "Official: SHASUMS256.txt does not list " + file},
        // Only a clear-signed block reaches gpgv: nothing packed is ever unpacked.
        {"a packed signed message", Sums::PackedSigned, Sums::None, true, false, "",
         "Official: SHASUMS256.txt.asc does not verify: no clear-signed text found"},
        {"pinned digest, no list anywhere", Sums::None, Sums::None, false, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Remove the previous row's installation, so that the checks below see only what this row
        // did.
        fs::remove_all(bundled_node_dir(), ec);
        // A fresh emitter keeps log lines of earlier rows from satisfying logged(). The App is
        // rebuilt because it was made with the old one.
        events_ = std::make_shared<RecordingEmitter>();
        app_ = App{events_};
        start(c.official, c.mirror, c.official_reachable);
        const auto pin = "KESTRUN_" + node_digest_setting(file);
        if (c.pinned) setenv(pin.c_str(), sha256_hex(archive_).c_str(), 1);
        else unsetenv(pin.c_str());

        auto installed = install();
        // Both ways to succeed, by pin or by signed list, must leave the same installation and no
        // temporary files.
        if (c.pinned || !c.source.empty()) {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_TRUE(is_bundled_node_installed());
            EXPECT_EQ(slurp(bundled_node_version_file()), "22.22.1");
            EXPECT_FALSE(testing::install_leftovers_present(app_data_dir()));
        }
        // With a pin the lists must not even be asked for, so no request may mention them.
        if (c.pinned) {
            for (const auto& path : host_->requests()) EXPECT_FALSE(path.find("SHASUMS256") != std::string::npos) << path;
            continue;
        }
        if (!c.source.empty()) {
            // Two separate facts are logged: whose key signed the list, and which site's list
            // supplied the digest.
            EXPECT_TRUE(logged("[Install] SHASUMS256.txt of " + c.source + " is signed by " + keys().releaser()));
            EXPECT_TRUE(logged("[Install] Expected SHA-256 of " + file + " taken from SHASUMS256.txt of " + c.source));
            continue;
        }
        ASSERT_FALSE(installed);
        // The error has a fixed beginning and end with the sites' reasons between them, so the
        // row's reason is searched for inside.
        EXPECT_TRUE(installed.error().starts_with("No valid SHA-256 digest is available for " + file + " ("))
            << installed.error();
        EXPECT_TRUE(installed.error().ends_with("); refusing to install it")) << installed.error();
        EXPECT_THAT(installed.error(), ::testing::HasSubstr(c.reason));
        // The refusal comes before the large download, not after it, and leaves neither an
        // installation nor leftovers.
        EXPECT_FALSE(archive_requested());
        EXPECT_FALSE(fs::exists(bundled_node_dir()));
        EXPECT_FALSE(testing::install_leftovers_present(app_data_dir()));
    }
}

TEST_F(NodeChecksums, TheClearSignedListIsAskedFirstThenTheListWithItsSignature) {
    start(Sums::Detached, Sums::None);
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    // The full request list fixes the order. This state has no .asc file, so the first request
    // finds nothing, and the plain list and its .sig follow. The archive comes last, once the
    // digest is known.
    EXPECT_EQ(host_->requests(),
              (std::vector<std::string>{"/dist/v22.22.1/SHASUMS256.txt.asc", "/dist/v22.22.1/SHASUMS256.txt",
                                        "/dist/v22.22.1/SHASUMS256.txt.sig", "/dist/v22.22.1/" + node_archive_name()}));

    // Where both are published, the clear-signed list is all it takes.
    fs::remove_all(bundled_node_dir());
    // start() creates a new host, so the requests compared below belong to the second install
    // alone.
    start(Sums::ClearSigned, Sums::None);
    installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(host_->requests(), (std::vector<std::string>{"/dist/v22.22.1/SHASUMS256.txt.asc",
                                                           "/dist/v22.22.1/" + node_archive_name()}));
}

TEST_F(NodeChecksums, WithoutTheTestKeyTheTestReleasersSignatureCountsForNothing) {
    // The packaged keys alone: the list is signed, but by no Node.js releaser.
    testing::ReleaseTestKeys::stop_using();
    // The list is correct and properly signed, and SetUp had enabled the test key; only the
    // withdrawn key makes the difference from the case that succeeds.
    start(Sums::ClearSigned, Sums::None);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), ::testing::HasSubstr("Official: SHASUMS256.txt.asc does not verify: not signed by "
                                                        "a Node.js release key"));
    EXPECT_FALSE(archive_requested());
}

TEST_F(NodeChecksums, ThePublishedListIsReadOnlyOverHttps) {
    start(Sums::ClearSigned, Sums::ClearSigned);
    // Set after start(), which would otherwise overwrite them. The loopback host's plain http
    // address is accepted in the other tests, so names that are not loopback are needed here.
    setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", "http://nodejs.example.test", 1);
    setenv("KESTRUN_NODE_DIST_CHINA_CDN_URL", "http://cdn.example.test", 1);
    auto installed = install();
    ASSERT_FALSE(installed);
    // The reasons appear in the order the sites are tried, separated by semicolons. The two http
    // addresses are refused before anything is sent, while the third site still points at the
    // local host and is really asked, but publishes no list.
    EXPECT_EQ(installed.error(), "No valid SHA-256 digest is available for " + node_archive_name() +
                                     " (Official: http://nodejs.example.test/dist/v22.22.1/SHASUMS256.txt.asc is not an "
                                     "https address; China CDN: http://cdn.example.test/binaries/node/v22.22.1/"
                                     "SHASUMS256.txt.asc is not an https address; China mirror: no SHASUMS256.txt is "
                                     "published); refusing to install it");
    // The signed lists on the local host stay untouched: only the third site's folder was visited.
    for (const auto& path : host_->requests()) EXPECT_TRUE(path.starts_with("/mirrors/")) << path;
}

TEST(ReleaseKeys, ArmoredBlocksAreReadWhole) {
    // The packaged keys: every block reads, one keyring of them all.
    auto packaged = dearmor_openpgp(kNodeReleaseKeys);
    ASSERT_TRUE(packaged) << packaged.error();
    EXPECT_GT(packaged->size(), 10000u);
    // The cast matters where char is signed: the first byte has its top bit set and would
    // otherwise be negative.
    EXPECT_EQ(static_cast<unsigned char>(packaged->front()) & 0x80, 0x80) << "an OpenPGP packet starts the keyring";

    // Ends in "=", the start of the checksum line, so a case completes it with four characters.
    // The Comment line is a header the reader has to skip up to the blank line, and AAEC decodes
    // to the bytes 00 01 02.
    const std::string block = "-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: test\n\nAAEC\n=";
    const std::string end = "\n-----END PGP PUBLIC KEY BLOCK-----\n";
    struct Case {
        const char* name;
        std::string text;
        // The expected bytes contain zeros, so they are built with an explicit length; a plain
        // literal would stop at the first one and look like a refusal.
        std::string bytes;  // empty: refused with `error`
        std::string error;
    };
    // CRC-24 of the bytes 00 01 02 is 0xC9B567 (Base64 "ybVn").
    const Case cases[] = {
        {"with its checksum", block + "ybVn" + end, std::string("\0\1\2", 3), ""},
        {"without a checksum", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAEC" + end, std::string("\0\1\2", 3), ""},
        {"two blocks", block + "ybVn" + end + block + "ybVn" + end, std::string("\0\1\2\0\1\2", 6), ""},
        {"CR LF lines", "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n\r\nAAEC\r\n=ybVn\r\n-----END PGP PUBLIC KEY BLOCK-----\r\n",
         std::string("\0\1\2", 3), ""},
        {"wrong checksum", block + "ybVo" + end, "", "OpenPGP block 1 fails its checksum"},
        {"no end line", block + "ybVn\n", "", "OpenPGP block 1 has no end line"},
        {"not Base64", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nA*EC" + end, "", "OpenPGP block 1 is not valid Base64"},
        {"no block at all", "just text\n", "", "no OpenPGP block found"},
    };
    // The checksum is optional but binding when present: "ybVo" decodes to C9B568 instead of
    // C9B567 and is refused. Two blocks are joined into one result of 6 bytes, and errors give the
    // number of the failing block, counted from 1.
    for (const auto& c : cases) {
        auto read = dearmor_openpgp(c.text);
        if (c.bytes.empty()) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(*read, c.bytes) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrun::install

/*
 * Runs the QEMU installation against a local HTTP server and checks its progress events, the files
 * it leaves and its error texts. SetUp builds a ZIP with hostile entries and a disk image, puts
 * both in the served folder, and passes their digests and the server's address through environment
 * variables. A test then changes a served file, a digest or an address, calls
 * install_qemu_runtime, and reads the outcome from the returned value, from sent() and from the
 * disk. The server has to be running before the address is set, since its port is known only then.
 * Replacing the emitter in both events and app starts a new recording.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sstream>

#include "platform/process.h"
#include "platform/sha256.h"
#include "sandbox/qemu/install.h"
#include "sandbox/qemu_fixture.h"
#include "support/raw_archive.h"
#include "support/recording_emitter.h"

namespace kestrun::sandbox {
namespace {

using testing::slurp;
using testing::write_text;
using namespace std::chrono_literals;

// Gives the digest as hex text, the form used both in the environment settings and in the mismatch
// message.
std::string sha256(std::string_view bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

// A ZIP archive of `entries`, each with mode 6777; `link` ones are links to their body.
struct Entry {
    std::string name;
    std::string body;
    bool link = false;
};
// A link's body moves to the target field and its data stays empty. Mode 06777 carries the setuid
// and setgid bits and write access for everyone, so that modes copied from the archive would show
// up in the permission checks.
std::string zip_of(const std::vector<Entry>& entries) {
    std::vector<kestrun::testing::RawEntry> raw;
    for (const auto& e : entries) {
        if (e.link) {
            raw.push_back({e.name, "", kestrun::testing::RawKind::SymbolicLink, e.body, 06777});
        } else {
            raw.push_back({e.name, e.body, kestrun::testing::RawKind::File, "", 06777});
        }
    }
    return kestrun::testing::raw_archive(kestrun::testing::RawFormat::Zip, raw);
}

// The fake download host (tests/fakes/download_host.cpp) serving `folder`.
class DownloadHost {
public:
    // Starts the server and waits up to 500 * 10 ms = 5 seconds for it to write its port to the
    // ready file. EXPECT is used because ASSERT returns from the function, which a constructor
    // does not allow. If the start fails, port_ stays 0 and the requests of the test fail.
    DownloadHost(const fs::path& folder, const fs::path& work) {
        const auto ready = work / "port";
        platform::Command command;
        command.program = testing::fake_program("download_host").string();
        command.arg(folder.string()).arg(ready.string());
        auto child = platform::spawn(command);
        EXPECT_TRUE(child) << child.error();
        if (!child) return;
        child_ = std::move(*child);
        for (int i = 0; i < 500 && slurp(ready).empty(); ++i) std::this_thread::sleep_for(10ms);
        std::istringstream(slurp(ready)) >> port_;
    }
    ~DownloadHost() {
        // Skips the kill when no process was started.
        if (child_.pid() > 0) child_.kill_tree();
    }
    // The path ends in /qemu because the server is given root/site, while the files lie in
    // root/site/qemu.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/qemu"; }

private:
    platform::Child child_;
    int port_ = 0;
};

// Fixture with a server of its own for each test, so a file changed or removed by one test does
// not affect the next.
class QemuInstall : public testing::QemuEnv {
protected:
    void SetUp() override {
        QemuEnv::SetUp();
        site = root / "site/qemu";
        fs::create_directories(site);
        // Two ordinary files, followed by entries that try to leave the target: a parent path, an
        // absolute path, a link to a system file, and a path that enters share and then climbs two
        // levels.
        archive = zip_of({{"bin/qemu-system-x86_64.exe", "#!/bin/sh\n"}, {"share/bios.bin", "bios"},
                          {"../outside.txt", "x"}, {"/abs.txt", "x"}, {"bin/link", "/etc/passwd", true},
                          {"share/../../escape.txt", "x"}});
        image = std::string(300000, 'i');
        serve(qemu_archive_name(), archive);
        serve(vm_image_name(), image);
        // Digests of exactly the bytes being served; a test that changes a file and wants it
        // accepted must set the matching digest again.
        setenv("KESTRUN_QEMU_RUNTIME_SHA256", sha256(archive).c_str(), 1);
        setenv("KESTRUN_QEMU_IMAGE_SHA256", sha256(image).c_str(), 1);
        host_ = std::make_unique<DownloadHost>(root / "site", root);
        setenv("KESTRUN_QEMU_DOWNLOAD_BASE_URL", host_->base().c_str(), 1);
        // The registry address points to the same server, so a request sent there stays on this
        // machine.
        setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", host_->base().c_str(), 1);
        events = std::make_shared<RecordingEmitter>();
        app.events = events;
    }
    void TearDown() override {
        // The server is ended first, while the scratch folder it serves from still exists.
        host_.reset();
        for (const char* name : {"KESTRUN_QEMU_RUNTIME_SHA256", "KESTRUN_QEMU_IMAGE_SHA256",
                                 "KESTRUN_QEMU_DOWNLOAD_BASE_URL", "KESTRUN_NPM_CHINA_REGISTRY_URL"})
            unsetenv(name);
        QemuEnv::TearDown();
    }
    void serve(const std::string& name, const std::string& bytes) { write_text(site / name, bytes); }
    // The events as "step progress message [completed] [error]".
    std::vector<std::string> sent() const {
        // Flattens each event into one line, so that whole sequences can be compared. The suffixes
        // appear only when completed is true or error is not null.
        std::vector<std::string> out;
        for (const auto& [name, payload] : events->events()) {
            EXPECT_EQ(name, "qemu-install-progress");
            std::string line = fmt::format("{} {} {}", payload["step"].get<std::string>(), payload["progress"].get<int>(),
                                           payload["message"].get<std::string>());
            if (payload["completed"].get<bool>()) line += " completed";
            if (!payload["error"].is_null()) line += " error=" + payload["error"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }

    fs::path site;
    std::string archive, image;
    std::unique_ptr<DownloadHost> host_;
    std::shared_ptr<RecordingEmitter> events;
    App app;
};

TEST_F(QemuInstall, FreshInstallReportsThinnedProgressAndUnpacksSafely) {
    // With no value given for the flag, the installation detects the network itself, which is why
    // the first event is "detect".
    auto done = install_qemu_runtime(app, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "QEMU sandbox installed successfully");
    const auto lines = sent();
    // Fatal, because the checks below index into the list.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines.front(), "detect 0 Detecting network...");
    EXPECT_EQ(lines[1], "qemu 5 Downloading QEMU runtime...");
    EXPECT_EQ(lines.back(), "done 100 Installation complete completed");
    // Each download's reports rise by 3 or more and stay within its share of the scale.
    int last = 0;
    // last follows every event, not just the download reports, so the first report is measured
    // from the step before it: after "vm_image 50" it must be at least 53. The conditional splits
    // the scale, up to 40 for the runtime and 53 to 95 for the image.
    for (const auto& line : lines) {
        int value = 0;
        // Reads the number after the first space: "qemu 42 Extracting..." gives 42.
        std::istringstream(line.substr(line.find(' ') + 1)) >> value;
        if (line.find("Downloading... ") != std::string::npos) {
            EXPECT_GE(value, last + 3) << line;
            EXPECT_TRUE(line.starts_with("qemu") ? value <= 40 : value >= 53 && value <= 95) << line;
        }
        last = value;
    }
    EXPECT_NE(std::ranges::find(lines, "qemu 42 Extracting QEMU runtime..."), lines.end());
    // The completed mark here belongs to the runtime step; the image is still to come.
    EXPECT_NE(std::ranges::find(lines, "qemu 48 QEMU runtime installed completed"), lines.end());
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("vm_image 5") && l.ends_with("%"); }));
    EXPECT_EQ(slurp(qemu_exe_path()), "#!/bin/sh\n");
    // The archive asked for 06777, so 0755 here and 0644 for the BIOS file show that the modes are
    // chosen by the installer, not taken from the entry.
    EXPECT_EQ(fs::status(qemu_exe_path()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(qemu_share_dir() / "bios.bin").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    EXPECT_FALSE(fs::is_symlink(qemu_dir() / "bin/link"));
    // The places the hostile entries would reach if their paths were followed: "../outside.txt"
    // and "share/../../escape.txt" both resolve to the folder above the QEMU one.
    for (const auto& stray : {qemu_dir().parent_path() / "outside.txt", fs::path("/abs.txt"),
                              qemu_dir().parent_path() / "escape.txt"})
        EXPECT_FALSE(fs::exists(stray)) << stray;
    EXPECT_EQ(slurp(vm_image_path()), image);
    // Neither the partial image nor the downloaded archive may remain after a successful
    // installation.
    EXPECT_FALSE(fs::exists(vm_image_path().string() + ".part"));
    EXPECT_FALSE(fs::exists(panel_temp() / ("kestrun-qemu-" + qemu_archive_name())));
    auto manifest = read_qemu_manifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["qemu_version"], "9.2.0");
    EXPECT_EQ((*manifest)["image_version"], "1.0.0");
    for (const auto& entry : fs::directory_iterator(qemu_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".staging")) << entry.path();

    // Everything present: only the final event, and no probe with the flag given.
    events = std::make_shared<RecordingEmitter>();
    app.events = events;
    ASSERT_TRUE(install_qemu_runtime(app, false));
    EXPECT_EQ(sent(), (std::vector<std::string>{"done 100 Installation complete completed"}));
}

// Failures: what the interface sees, and that nothing half-done counts as installed.
TEST_F(QemuInstall, FailuresReportTheirTextAndLeaveNothingInstalled) {
    // arrange breaks one thing after the loop has restored the working state. The mismatch case
    // appends a single byte, so the served file no longer fits the configured digest. The cut
    // image case has an empty error, which means that its text is not compared with a fixed one.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        const char* event;  // the failure event's "step progress"
    } cases[] = {
        {"missing digest", [] { setenv("KESTRUN_QEMU_RUNTIME_SHA256", "", 1); },
         "No valid SHA-256 digest is configured for qemu-9.2.0-win-x64.zip; refusing to install it", "qemu 0"},
        {"404", [&] { fs::remove(site / qemu_archive_name()); }, "HTTP 404 Not Found", "qemu 0"},
        {"mismatch", [&] { serve(qemu_archive_name(), archive + "x"); },
         fmt::format("SHA-256 mismatch for qemu-9.2.0-win-x64.zip: expected {}, got {}; the download was discarded",
                     sha256(archive), sha256(archive + "x")),
         "qemu 0"},
        {"cut image", [&] { write_text(site / (vm_image_name() + ".cut"), ""); }, "", "vm_image 50"},
        {"plain http elsewhere", [] { setenv("KESTRUN_QEMU_DOWNLOAD_BASE_URL", "http://example.com/qemu", 1); },
         "Refusing the download address http://example.com/qemu: only https, or http to this machine", "qemu 0"},
    };
    // Removing the QEMU folder matters as much as resetting the settings: files left by an earlier
    // case would count as installed, and their download would be skipped.
    for (const auto& c : cases) {
        fs::remove_all(qemu_dir());
        serve(qemu_archive_name(), archive);
        fs::remove(site / (vm_image_name() + ".cut"));
        setenv("KESTRUN_QEMU_RUNTIME_SHA256", sha256(archive).c_str(), 1);
        setenv("KESTRUN_QEMU_DOWNLOAD_BASE_URL", host_->base().c_str(), 1);
        events = std::make_shared<RecordingEmitter>();
        app.events = events;
        c.arrange();
        // The flag is given, so no network detection takes place.
        auto done = install_qemu_runtime(app, true);
        ASSERT_FALSE(done) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(done.error(), c.error) << c.name;
        }
        const auto last = sent().back();
        EXPECT_TRUE(last.starts_with(c.event)) << c.name << ": " << last;
        // The page must be shown the same text that the caller gets back.
        EXPECT_NE(last.find("error=" + done.error()), std::string::npos) << c.name << ": " << last;
        EXPECT_FALSE(fs::exists(vm_image_path())) << c.name;
        EXPECT_FALSE(fs::exists(vm_image_path().string() + ".part")) << c.name;
        EXPECT_FALSE(fs::exists(panel_temp() / ("kestrun-qemu-" + qemu_archive_name()))) << c.name;
        // These cases fail on the runtime, so no executable may exist. In the cut image case the
        // runtime is already in place when the image fails, and the check does not apply.
        if (std::string(c.event) == "qemu 0") {
            EXPECT_FALSE(fs::exists(qemu_exe_path())) << c.name;
        }
    }
}

// What the check tells the page about digests: the files still to fetch without a valid
// digest, in the installation's order; the installation refuses the first of them.
TEST_F(QemuInstall, MissingDigestsNameWhatTheInstallationRefuses) {
    // Pairs the file to fetch with the variable that should hold its digest.
    const MissingDigest runtime_file{qemu_archive_name(), "KESTRUN_QEMU_RUNTIME_SHA256"};
    const MissingDigest image_file{vm_image_name(), "KESTRUN_QEMU_IMAGE_SHA256"};
    const struct {
        const char* name;
        platform::QemuSource source;
        bool runtime_in_place, image_in_place;
        const char *runtime_digest, *image_digest;  // nullptr: the fixture's valid digest
        std::vector<MissingDigest> expected;
    } cases[] = {
        {"the shipped defaults, nothing installed", platform::QemuSource::PrivateDownload, false, false, "", "", {runtime_file, image_file}},
        {"the system's QEMU: only the image", platform::QemuSource::SystemPackage, false, false, "", "", {image_file}},
        {"runtime in place, no image digest", platform::QemuSource::PrivateDownload, true, false, "", "", {image_file}},
        {"a digest that is no SHA-256", platform::QemuSource::PrivateDownload, true, false, nullptr, "abc", {image_file}},
        {"both digests given", platform::QemuSource::PrivateDownload, false, false, nullptr, nullptr, {}},
        {"the runtime's only", platform::QemuSource::PrivateDownload, false, false, nullptr, "", {image_file}},
        {"everything in place: nothing to fetch", platform::QemuSource::PrivateDownload, true, true, "", "", {}},
    };
    // Computed once and kept in named strings, because the loop hands out their c_str() pointers.
    const std::string runtime_sum = sha256(archive), image_sum = sha256(image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(qemu_dir());
        set_qemu_source(c.source);
        setenv("KESTRUN_QEMU_RUNTIME_SHA256", c.runtime_digest ? c.runtime_digest : runtime_sum.c_str(), 1);
        setenv("KESTRUN_QEMU_IMAGE_SHA256", c.image_digest ? c.image_digest : image_sum.c_str(), 1);
        // install_fake_runtime also writes a disk image, so the next line has to take it away
        // again for cases where only the runtime is in place.
        if (c.runtime_in_place) install_fake_runtime();
        if (!c.image_in_place) fs::remove(vm_image_path());
        EXPECT_EQ(missing_install_digests(c.runtime_in_place, c.image_in_place), c.expected);
        // The refusal is tried only for the private download with something missing. With nothing
        // missing there is no refusal to expect.
        if (c.source != platform::QemuSource::PrivateDownload || c.expected.empty()) continue;
        auto done = install_qemu_runtime(app, true);
        ASSERT_FALSE(done);
        // With both digests missing the runtime is named, as it comes first in the order of
        // installation.
        EXPECT_EQ(done.error(), fmt::format("No valid SHA-256 digest is configured for {}; refusing to install it",
                                            c.expected.front().file));
    }
}

TEST_F(QemuInstall, AnArchiveFailureWithoutAMessageStillHasAText) {
    const std::string cut = kestrun::testing::raw_zip_cut_after_entry("share/bios.bin", "bios");
    serve(qemu_archive_name(), cut);
    // The digest is that of the damaged archive itself, so it passes the digest check and the
    // failure arises while unpacking.
    setenv("KESTRUN_QEMU_RUNTIME_SHA256", sha256(cut).c_str(), 1);
    auto done = install_qemu_runtime(app, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Failed to read zip entry: unknown archive error");
    EXPECT_FALSE(fs::exists(qemu_exe_path()));
    EXPECT_FALSE(fs::exists(panel_temp() / ("kestrun-qemu-" + qemu_archive_name())));
}

TEST_F(QemuInstall, LengthlessDownloadSendsNoPercentages) {
    // The runtime is already present and the image is then removed, so the image is the one thing
    // left to download and no "qemu" events appear.
    install_fake_runtime();
    fs::remove(vm_image_path());
    // An empty marker file next to the image makes the server leave out the length.
    write_text(site / (vm_image_name() + ".nolength"), "");
    ASSERT_TRUE(install_qemu_runtime(app, true));
    // Without a total there is nothing to compute a percentage from, so the step's opening event
    // is followed directly by the final one.
    EXPECT_EQ(sent(), (std::vector<std::string>{"vm_image 50 Downloading VM image...",
                                                "done 100 Installation complete completed"}));
    // An unknown length is logged as 0 MB and does not stop the download.
    EXPECT_NE(debug_log().find("Download size: 0 MB"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::sandbox

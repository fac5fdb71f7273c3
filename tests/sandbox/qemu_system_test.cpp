// The distribution's QEMU: found on the search path or through the setting, installed
// with a fake apt-get (tests/fakes/doc-tools) on a search path the test builds, the
// hardware accelerator chosen by opening its device, and paths with commas reaching QEMU
// in its own escape.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sandbox/qemu/channel.h"
#include "sandbox/qemu/install.h"
#include "sandbox/qemu/vm.h"
#include "sandbox/qemu_fixture.h"
#include "support/recording_emitter.h"

namespace kestrun::sandbox {
namespace {

using Words = std::vector<std::string>;
// The ending that a failed installation's message must have, whatever the reason in front of it.
const std::string kByHand = "Install QEMU by hand: sudo apt-get install -y qemu-system-x86 qemu-utils";

// Makes one folder of the test's own the whole search path. A test links programs into it, so what
// is found, and what is missing, such as sudo, does not depend on the machine that runs the tests.
// The fakes log their calls to a file under root, which calls() reads back.
class SystemQemu : public testing::QemuEnv {
protected:
    void SetUp() override {
        QemuEnv::SetUp();
        set_qemu_source(platform::QemuSource::SystemPackage);
        // Copied into a string, because the pointer from getenv may no longer hold once PATH is
        // set below. An unset PATH leaves the string empty.
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        fs::create_directories(bin());
        setenv("PATH", bin().c_str(), 1);
        setenv("FAKE_LOG", (root / "calls.log").c_str(), 1);
        // The fake apt-get installs into the same folder that is searched, so what it installs is
        // found afterwards.
        setenv("FAKE_INSTALL_BIN", bin().c_str(), 1);
        // A setting inherited from the surrounding environment would win over the search path and
        // hide what the tests put there.
        unsetenv("KESTRUN_QEMU_SYSTEM_PATH");
        events = std::make_shared<RecordingEmitter>();
        app.events = events;
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        for (const char* name : {"FAKE_LOG", "FAKE_INSTALL_BIN", "FAKE_APT_EXIT", "FAKE_APT_STDERR"}) unsetenv(name);
        QemuEnv::TearDown();
    }
    fs::path bin() const { return root / "bin"; }
    // create_symlink throws if the link is already there, so a name must be removed before it can
    // be linked again.
    void link_fake(const std::string& name) {
        fs::create_symlink(fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes/doc-tools" / name, bin() / name);
    }
    // The fakes' argument vectors, one per call.
    std::vector<Words> calls() const {
        // Each line is split at its tabs only, so an argument with spaces in it stays one word.
        std::vector<Words> out;
        std::istringstream lines(testing::slurp(root / "calls.log"));
        for (std::string line; std::getline(lines, line);) {
            Words words;
            std::istringstream fields(line);
            for (std::string word; std::getline(fields, word, '\t');) words.push_back(word);
            out.push_back(words);
        }
        return out;
    }
    // The events as "step progress message [completed] [error]".
    Words sent() const {
        // One string per event lets a whole run be compared as a list, order included. A payload
        // must carry all five members, with error as null when there is none. The event's name is
        // left out of the text.
        Words out;
        for (const auto& [name, payload] : events->events()) {
            std::string line = fmt::format("{} {} {}", payload["step"].get<std::string>(), payload["progress"].get<int>(),
                                           payload["message"].get<std::string>());
            if (payload["completed"].get<bool>()) line += " completed";
            if (!payload["error"].is_null()) line += " error=" + payload["error"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    // The disk image in place, so an installation only concerns QEMU itself.
    void place_image() { testing::write_text(vm_image_path(), "qcow2"); }

    // The same recorder is held by app.events. A test that wants a fresh list must replace both,
    // or sent() goes on reading the old one.
    std::shared_ptr<RecordingEmitter> events;
    App app;

private:
    std::string saved_path_;
};

TEST_F(SystemQemu, FoundOnTheSearchPathOrThroughTheSettingWithItsVersion) {
    // With neither a program nor a setting the path is empty; no bare program name is returned.
    EXPECT_EQ(qemu_exe_path(), fs::path());
    auto status = check_qemu_installed(host);
    EXPECT_FALSE(status.qemu_installed);
    EXPECT_EQ(status.qemu_version, std::nullopt);

    fs::create_symlink(testing::fake_program("fake_qemu"), bin() / "qemu-system-x86_64");
    EXPECT_EQ(qemu_exe_path(), bin() / "qemu-system-x86_64");
    status = check_qemu_installed(host);
    EXPECT_TRUE(status.qemu_installed);
    EXPECT_EQ(status.qemu_version, "9.9.9");

    const auto elsewhere = root / "opt/qemu/qemu-system-x86_64";
    // The version is taken from what the program prints: 8.1.0, without the package's version in
    // brackets. The script needs nothing from the search path, as echo is built into the shell.
    testing::write_text(elsewhere, "#!/bin/sh\necho 'QEMU emulator version 8.1.0 (Debian 1:8.1)'\n");
    fs::permissions(elsewhere, fs::perms::owner_all);
    setenv("KESTRUN_QEMU_SYSTEM_PATH", elsewhere.c_str(), 1);
    EXPECT_EQ(qemu_exe_path(), elsewhere) << "the setting comes before the search path";
    EXPECT_EQ(check_qemu_installed(host).qemu_version, "8.1.0");
    EXPECT_TRUE(qemu_runs().empty()) << "asking the version starts no machine";
}

TEST_F(SystemQemu, InstalledThroughAptGetWithItsProgressThenFound) {
    link_fake("apt-get");
    place_image();
    // Direct runs apt-get itself and not through sudo, which this search path lacks.
    auto done = install_qemu_runtime(app, false, AptAccess::Direct);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "QEMU sandbox installed successfully");
    // The status option makes apt write its progress to descriptor 1, its standard output, in a
    // form a program can read.
    EXPECT_EQ(calls(), (std::vector<Words>{
                           {"apt-get", "install", "-y", "-o", "APT::Status-Fd=1", "qemu-system-x86", "qemu-utils"}}));
    // apt's 0 to 100 per cent is spread over 5 to 40, rounded down: 50% gives 5 + 17.5, shown as
    // 22, and 80% gives 5 + 28 = 33. With the image already in place, no step lies between 48 and
    // 100.
    EXPECT_EQ(sent(), (Words{"qemu 5 Installing QEMU from the system packages...", "qemu 12 Installing... 20%",
                             "qemu 22 Installing... 50%", "qemu 26 Installing... 60%", "qemu 33 Installing... 80%",
                             "qemu 40 Installing... 100%", "qemu 48 QEMU runtime installed completed",
                             "done 100 Installation complete completed"}));
    const auto status = check_qemu_installed(host);
    EXPECT_TRUE(status.qemu_installed);
    EXPECT_EQ(status.qemu_version, "9.9.9");
    EXPECT_FALSE(fs::exists(panel_temp() / "kestrun-qemu-apt.log")) << "apt's log is removed";

    // Found now: a second installation runs nothing.
    events = std::make_shared<RecordingEmitter>();
    app.events = events;
    ASSERT_TRUE(install_qemu_runtime(app, false, AptAccess::Direct));
    // The log still holds the first installation's call; another run of apt-get would make it two.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(sent(), (Words{"done 100 Installation complete completed"}));
}

TEST_F(SystemQemu, AnInstallationThatCannotBeDoneNamesTheCommandToRunByHand) {
    place_image();
    struct Case {
        const char* name;
        std::vector<const char*> fakes;
        AptAccess access;
        std::string error_start;
    };
    // The sudo row stops at the colon, since the system's own wording follows. In the last row
    // apt-get succeeds and still the installation fails, so success is judged by looking for the
    // program again and not by the exit status alone.
    const Case cases[] = {
        {"no apt-get", {}, AptAccess::Direct, "apt-get is not available on this system. "},
        {"apt-get fails", {"apt-get"}, AptAccess::Direct,
         "apt-get install failed: E: Unable to locate package qemu-system-x86. "},
        {"sudo missing", {"apt-get"}, AptAccess::Sudo, "Failed to run apt-get: "},
        {"installs nothing", {"apt-get"}, AptAccess::Direct,
         "apt-get finished but qemu-system-x86_64 is not on the search path. "},
    };
    for (const auto& c : cases) {
        for (const auto* fake : c.fakes) link_fake(fake);
        if (std::string(c.name) == "apt-get fails") {
            // What apt-get writes to its standard error goes into the message without its newline,
            // followed by a full stop.
            setenv("FAKE_APT_EXIT", "100", 1);
            setenv("FAKE_APT_STDERR", "E: Unable to locate package qemu-system-x86\n", 1);
        }
        // With no folder to install into, the fake ends well but leaves nothing to find.
        if (std::string(c.name) == "installs nothing") unsetenv("FAKE_INSTALL_BIN");
        // A recorder for each row, so that the last event below belongs to this row.
        events = std::make_shared<RecordingEmitter>();
        app.events = events;
        auto done = install_qemu_runtime(app, false, c.access);
        ASSERT_FALSE(done) << c.name;
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.name << ": " << done.error();
        EXPECT_TRUE(done.error().ends_with(kByHand)) << c.name << ": " << done.error();
        // back() on an empty list is undefined, so a run without events must end the test here.
        ASSERT_FALSE(sent().empty()) << c.name;
        EXPECT_EQ(sent().back(), "qemu 0 Installation failed error=" + done.error()) << c.name;
        EXPECT_EQ(qemu_exe_path(), fs::path()) << c.name;
        // Undone after each row: an existing link would make link_fake throw in the next one, and
        // the fake's exit code would carry over. If an assertion leaves the loop early, TearDown
        // clears the variables.
        for (const auto* fake : c.fakes) fs::remove(bin() / fake);
        for (const char* name : {"FAKE_APT_EXIT", "FAKE_APT_STDERR"}) unsetenv(name);
        setenv("FAKE_INSTALL_BIN", bin().c_str(), 1);
    }
}

TEST_F(SystemQemu, KvmOnlyWhenItsDeviceOpensForReadingAndWriting) {
    const auto device = root / "dev-kvm";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* accel;
    };
    // The rows run in order and build on each other: the folder from the second must go before the
    // third can write a file of that name. A folder exists but cannot be opened for writing, so
    // existence alone does not select kvm.
    const Case cases[] = {
        {"missing", [] {}, "tcg"},
        {"a folder", [&] { fs::create_directories(device); }, "tcg"},
        {"opens", [&] { fs::remove(device); testing::write_text(device, ""); }, "kvm"},
    };
    // The probe is made once, before the device exists, and must look again on each call;
    // otherwise the third row would still answer tcg.
    host.kvm_usable = accelerator_probe({"kvm", device});
    for (const auto& c : cases) {
        c.make();
        const auto status = check_qemu_installed(host).to_json();
        EXPECT_EQ(status["accel"], c.accel) << c.name;
        EXPECT_EQ(status["accel_available"], std::string(c.accel) == "kvm") << c.name;
    }
}

// QEMU splits an option's value at commas and reads two in a row as one literal comma. An
// undoubled comma in the folder's name would cut the path short and turn the rest into an unknown
// option.
TEST_F(SystemQemu, CommasInTheHomeFolderReachQemuDoubled) {
    const auto home = root / "home/Smith, John";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    // The program's own path also has a comma, but it is no option value and is used as it stands.
    const auto exe = root / "usr, bin/qemu-system-x86_64";
    fs::create_directories(exe.parent_path());
    fs::create_symlink(testing::fake_program("fake_qemu"), exe);
    setenv("KESTRUN_QEMU_SYSTEM_PATH", exe.c_str(), 1);
    fs::create_directories(vm_image_path().parent_path());
    place_image();
    testing::write_text(vm_config_path(), "{}\n");

    auto started = start_vm(28000, host);
    ASSERT_TRUE(started) << started.error();
    const auto runs = qemu_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& args = runs[0];
    // Gives the word after the option's first occurrence. A missing or final option gives an empty
    // string, so the comparison fails instead of reading past the end.
    auto after = [&](const std::string& option) {
        auto at = std::find(args.begin(), args.end(), option);
        return at == args.end() || at + 1 == args.end() ? std::string() : *(at + 1);
    };
    // Only the comma in "Smith, John" is doubled, so root itself must not contain one.
    const auto doubled = (root / "home/Smith,, John").string();
    EXPECT_EQ(after("-drive"),
              fmt::format("file={}/.local/share/Kestrun/qemu/images/{},format=qcow2,if=virtio", doubled, vm_image_name()));
    EXPECT_EQ(after("-fw_cfg"), fmt::format("name=opt/drumvale.json,file={}/.drumvale/drumvale.json", doubled));
    EXPECT_EQ(after("-serial"), "file:" + qemu_log_path().string()) << "a chardev path is taken literally";
    EXPECT_TRUE(vm_status(host).running);
    finish_tasks();
    // The file's 3 bytes become 4 once the newline is escaped, and the wrapper adds 28, which
    // makes 32.
    EXPECT_NE(debug_log().find("IPC: Config sent (32 bytes)"), std::string::npos) << debug_log();
}

}  // namespace
}  // namespace kestrun::sandbox

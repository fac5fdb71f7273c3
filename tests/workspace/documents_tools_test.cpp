// The document tools' catalogue and their installation through the three package
// managers, each faked on the search path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workspace/doc_fixture.h"
#include "workspace/documents/doc_tools.h"

namespace kestrun::workspace {
namespace {

using Words = std::vector<std::string>;

// Tests call the installer in process and read back what it sent. A test that loops over cases
// must replace `events` and `app` together, because `steps()` reads the one and the installer
// sends through the other.
class DocTools : public testing::DocToolsEnv {
protected:
    // Turns each progress event into one line: a number, the message, true or false, and an error
    // text. An empty error leaves the blank at the end that the expected texts show.
    std::vector<std::string> steps() const { return testing::progress_steps(*events, "doc-tools"); }
    // Declared before `app`, whose initialiser uses it.
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    App app{events};
};

TEST_F(DocTools, CatalogueHasFiveRowsInOrderWithFreshFlags) {
    // Linked before the catalogue is built, since its `installed` flags reflect the search path at
    // that moment.
    link_real({"unrtf", "7z"});
    const auto rows = catalogue_json(doc_tool_catalogue());
    ASSERT_EQ(rows.size(), 5u);
    const std::string first =
        R"j({"name":"pdftotext (Poppler)","command":"pdftotext","installed":false,"formats":[".pdf"],)j"
        R"j("brew_package":"poppler","apt_package":"poppler-utils","choco_package":"xpdf-utils"})j";
    // Compared as serialised text, so the order of the keys is checked along with their values.
    EXPECT_EQ(rows[0].dump(), first);
    Words commands;
    std::vector<bool> installed;
    for (const auto& row : rows) {
        commands.push_back(row["command"]);
        installed.push_back(row["installed"]);
    }
    EXPECT_EQ(commands, (Words{"pdftotext", "antiword", "unrtf", "ssconvert", "7z"}));
    EXPECT_EQ(installed, (std::vector<bool>{false, false, true, false, true}));
    EXPECT_EQ(rows[3]["formats"], (json{".xls", ".xlsx"}));
    EXPECT_EQ(rows[4]["choco_package"], "7zip");
}

TEST_F(DocTools, CommandExistsSearchesOnlyThePath) {
    link_real({"unrtf"});
    // Lies in a searched directory but may not be run, so being found there is not enough.
    testing::write_text(bin() / "not-executable", "#!/bin/sh\n");
    EXPECT_TRUE(command_exists("unrtf"));
    EXPECT_FALSE(command_exists("pdftotext"));
    EXPECT_FALSE(command_exists("not-executable"));
    EXPECT_FALSE(command_exists("/usr/bin/unrtf")) << "names, not paths";
    // An empty name joined to a search directory would give the directory itself, so mere
    // existence must not count.
    EXPECT_FALSE(command_exists(""));
}

TEST_F(DocTools, NothingMissingAnswersTheCatalogueWithoutEvents) {
    // catdoc has no catalogue row, yet the Linux and macOS roads install it when it is missing, so
    // it has to be linked here for nothing to be missing.
    link_real({"pdftotext", "antiword", "unrtf", "ssconvert", "7z", "catdoc"});
    for (const auto* system : {"linux", "windows", "macos"}) {
        // The system is an argument, so all three roads can be tried on one machine.
        auto rows = install_missing_doc_tools(app, {system, AptAccess::Direct});
        ASSERT_TRUE(rows) << rows.error();
        for (const auto& row : *rows) EXPECT_TRUE(row.installed) << row.command;
    }
    EXPECT_TRUE(steps().empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(DocTools, EachRoadRunsItsPackageManagerWithTheMissingPackages) {
    link_real({"pdftotext", "antiword", "unrtf", "ssconvert"});  // 7z and catdoc missing
    for (const auto* fake : {"apt-get", "sudo", "choco", "brew"}) link_fake(fake);
    unsetenv("FAKE_INSTALL_BIN");  // the fakes install nothing, so each road runs
    struct Case {
        // The system and the way to reach apt-get, passed as they are to the installer.
        DocToolRoads roads;
        std::vector<Words> runs;
        std::string message;
    };
    // The fake sudo records its own call and then runs the command, so that road logs two runs.
    // `-n` keeps sudo from asking for a password. Windows leaves catdoc out, which is why it
    // installs one package where the others install two.
    const Case cases[] = {
        {{"linux", AptAccess::Direct}, {{"apt-get", "install", "-y", "p7zip-full", "catdoc"}},
         "30 apt-get install p7zip-full catdoc... false "},
        {{"linux", AptAccess::Sudo},
         {{"sudo", "-n", "apt-get", "install", "-y", "p7zip-full", "catdoc"},
          {"apt-get", "install", "-y", "p7zip-full", "catdoc"}},
         "30 apt-get install p7zip-full catdoc... false "},
        {{"windows", AptAccess::Direct}, {{"choco", "install", "-y", "7zip"}}, "30 choco install 7zip... false "},
        {{"macos", AptAccess::Direct}, {{"brew", "install", "p7zip", "catdoc"}}, "30 brew install p7zip catdoc... false "},
    };
    for (const auto& c : cases) {
        // The log would otherwise still hold the runs of the cases before; the new recorder does
        // the same for events.
        std::filesystem::remove(root / "calls.log");
        auto recorder = std::make_shared<RecordingEmitter>();
        events = recorder;
        app = App{recorder};
        auto rows = install_missing_doc_tools(app, c.roads);
        // Succeeds although the fakes add no tool: the outcome follows the package manager's run,
        // not a second search for the tools.
        ASSERT_TRUE(rows) << c.roads.system << ": " << rows.error();
        EXPECT_EQ(calls(), c.runs) << c.roads.system;
        const auto count = c.roads.system == "windows" ? "1" : "2";
        EXPECT_EQ(steps(), (Words{fmt::format("10 Installing {} missing tools... false ", count), c.message,
                                  "100 Installation complete true "}))
            << c.roads.system;
    }
}

TEST_F(DocTools, FailuresSendTheirEventsAndTexts) {
    link_real({"pdftotext", "antiword", "unrtf", "ssconvert", "catdoc"});  // only 7z missing
    struct Case {
        std::string system;
        std::vector<std::string> fakes;
        // An empty pair holds null pointers, meaning the case sets no variable.
        std::pair<const char*, const char*> env;
        std::string error;
        std::string last_step;
    };
    // A missing manager is reported twice, with a short error and a longer event text. A manager
    // that fails has its error output appended, so a silent one leaves the text ending after the
    // colon. An unknown system fails after the opening event and sends no closing one.
    const Case cases[] = {
        {"windows", {}, {}, "Chocolatey not found. Install from https://chocolatey.org/install",
         "0 Chocolatey not found true Chocolatey is not installed. Please install it first: https://chocolatey.org/install"},
        {"linux", {}, {}, "apt-get not found", "0 apt-get not found true apt-get not available on this system"},
        {"macos", {}, {}, "Homebrew not found. Install from https://brew.sh",
         "0 Homebrew not found true Homebrew is not installed. Please install it first: https://brew.sh"},
        {"windows", {"choco"}, {"FAKE_CHOCO_EXIT", "1"}, "choco install failed: ",
         "0 Installation failed true choco install failed: "},
        {"linux", {"apt-get"}, {"FAKE_APT_EXIT", "100"}, "apt-get install failed: locked",
         "0 Installation failed true apt-get install failed: locked"},
        {"macos", {"brew"}, {"FAKE_BREW_EXIT", "1"}, "brew install failed: ", "0 Installation failed true brew install failed: "},
        {"freebsd", {}, {}, "Unsupported platform: freebsd", "10 Installing 1 missing tools... false "},
    };
    // Set for every case, but only the apt-get row expects it in its texts.
    setenv("FAKE_APT_STDERR", "locked", 1);
    for (const auto& c : cases) {
        for (const auto& f : c.fakes) link_fake(f);
        if (c.env.first) setenv(c.env.first, c.env.second, 1);
        auto recorder = std::make_shared<RecordingEmitter>();
        events = recorder;
        app = App{recorder};
        auto rows = install_missing_doc_tools(app, {c.system, AptAccess::Direct});
        ASSERT_FALSE(rows) << c.system;
        EXPECT_EQ(rows.error(), c.error);
        // Guards the next line: `back()` on an empty vector is undefined.
        ASSERT_FALSE(steps().empty());
        EXPECT_EQ(steps().back(), c.last_step) << c.system;
        // Each case must find only the manager it linked itself, so the fake and its variable go
        // before the next one.
        for (const auto& f : c.fakes) std::filesystem::remove(bin() / f);
        if (c.env.first) unsetenv(c.env.first);
    }
}

TEST_F(DocTools, APackageManagerThatCannotStartSendsNoFailureEvent) {
    link_real({"pdftotext", "antiword", "unrtf", "ssconvert", "catdoc"});
    link_fake("apt-get");  // found on the path, but sudo is not there to run it
    // The search for apt-get succeeds, so the installer gets as far as the 30 step before starting
    // sudo fails. The error names apt-get all the same, and only its beginning is compared.
    auto rows = install_missing_doc_tools(app, {"linux", AptAccess::Sudo});
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().starts_with("Failed to run apt-get: ")) << rows.error();
    EXPECT_EQ(steps(), (Words{"10 Installing 1 missing tools... false ", "30 apt-get install p7zip-full... false "}));
}

}  // namespace
}  // namespace kestrun::workspace

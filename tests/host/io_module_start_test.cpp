// The panel reports at start an io module it cannot open: the built executable and panel
// module, copied (hard links) into a scratch folder beside an io module that needs a library
// found nowhere, or beside none, print their ready line, then one line naming the loader's
// message, and end with the io module's exit code. The check's child alone answers the same.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/io_module_check.h"
#include "platform/process.h"
#include "shell/process_roles.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;
using testing::ScratchEnv;

constexpr std::string_view kLine = "[Panel] cannot load the io module: ";

// A bound for a run that ends by itself, never a wait.
constexpr std::chrono::seconds kRunBound{90};

class IoModuleStartTest : public ScratchEnv {
protected:
    // The panel's files in a folder of their own, with `io_module` as its kestrun-io.so.
    fs::path install(const std::optional<fs::path>& io_module) {
        const fs::path built = fs::path(KESTRUN_PANEL_EXE).parent_path();
        const fs::path dir = root / "panel";
        fs::create_directories(dir);
        const auto place = [&](const fs::path& from, const std::string& name) {
            std::error_code ec;
            fs::create_hard_link(from, dir / name, ec);
            if (ec) fs::copy_file(from, dir / name);
        };
        place(KESTRUN_PANEL_EXE, "kestrun-panel");
        place(built / "kestrun-core.so", "kestrun-core.so");
        if (io_module) place(*io_module, "kestrun-io.so");
        return dir / "kestrun-panel";
    }

    platform::Captured run(const fs::path& exe, std::vector<std::string> args) {
        platform::Command command;
        command.program = exe.string();
        command.args = std::move(args);
        auto child = platform::spawn(command);
        EXPECT_TRUE(child) << child.error();
        if (!child) return {};
        auto captured = child->wait_captured(std::chrono::steady_clock::now() + kRunBound);
        if (!captured) {
            child->kill_tree();
            ADD_FAILURE() << exe << " did not end";
            return {};
        }
        return *captured;
    }
};

size_t count_of(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Case {
    const char* name;
    std::optional<fs::path> io_module;
    const char* loader_says;  // a part of the loader's message
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"a library of the module is found nowhere", fs::path(KESTRUN_FAKES_DIR) / "io-gone/kestrun-io.so",
         "libkestrun_gone.so: cannot open shared object file"},
        {"no module", std::nullopt, "kestrun-io.so: cannot open shared object file"},
    };
    return all;
}

TEST_F(IoModuleStartTest, ThePanelPrintsOneLineAndEndsWithTheIoModulesExitCode) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "panel");
        const auto ran = run(install(c.io_module), {"--run", "--serve-ui"});

        EXPECT_EQ(ran.status.code, shell::kCannotStartHereExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.out.rfind("ui-server: http://127.0.0.1:", 0), 0u) << ran.out;
        EXPECT_EQ(count_of(ran.err, kLine), 1u) << ran.err;
        const auto line = ran.err.substr(ran.err.find(kLine));
        EXPECT_NE(line.find(c.loader_says), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "more after the line: " << line;
        // The watchdog's log tells why its panel ended, too.
        const auto log = testing::slurp(panel_temp() / "kestrun-watchdog.log");
        EXPECT_EQ(count_of(log, "] " + line), 1u) << log;
        fs::remove(panel_temp() / "kestrun-watchdog.log");
    }
}

TEST_F(IoModuleStartTest, TheCheckAloneOpensTheModuleAndAnswers) {
    const auto built = run(KESTRUN_PANEL_EXE, {std::string(kCheckIoModuleSwitch)});
    EXPECT_EQ(built.status.code, 0) << built.err;
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(built.out, "");

    const auto& gone = cases().front();
    const auto failed = run(install(gone.io_module), {std::string(kCheckIoModuleSwitch)});
    EXPECT_EQ(failed.status.code, shell::kCannotStartHereExit);
    EXPECT_EQ(failed.err.rfind(kLine, 0), 0u) << failed.err;
    EXPECT_NE(failed.err.find(gone.loader_says), std::string::npos) << failed.err;
    EXPECT_EQ(count_of(failed.err, "\n"), 1u) << failed.err;
}

// The panel module's own libraries are needed at start: one that is found nowhere ends the
// panel before anything else, with one line and the exit code of a panel that cannot start
// here.
TEST_F(IoModuleStartTest, APanelModuleLibraryFoundNowhereIsOneLineAndCannotStartHere) {
    const auto exe = install(cases().front().io_module);
    fs::remove(exe.parent_path() / "kestrun-core.so");
    fs::copy_file(*cases().front().io_module, exe.parent_path() / "kestrun-core.so");
    const auto ran = run(exe, {"--run", "--serve-ui"});
    EXPECT_EQ(ran.status.code, shell::kCannotStartHereExit) << ran.status.describe() << "\n" << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.rfind("[Panel] cannot load the panel module: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find("libkestrun_gone.so: cannot open shared object file"), std::string::npos) << ran.err;
    EXPECT_EQ(count_of(ran.err, "\n"), 1u) << ran.err;
}

}  // namespace
}  // namespace kestrun::host

#pragma once
// A scratch home with the fake gateway installed as the gateway's command line: its
// record of every run and a scenario file (read afresh by each run) for its switches.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config/channels/gateway_cli.h"
#include "config_fixture.h"
#include "gateway/gateway_fixture.h"

namespace kestrun::config {

class ChannelsTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        saved_path_ = platform::env("PATH").value_or("/usr/bin:/bin");
        setenv("FAKE_GW_RECORD", record().c_str(), 1);
        setenv("FAKE_GW_SCENARIO_FILE", scenario_file().c_str(), 1);
        set_gateway_cli_limits({});
    }
    void TearDown() override {
        unsetenv("FAKE_GW_RECORD");
        unsetenv("FAKE_GW_SCENARIO_FILE");
        setenv("PATH", saved_path_.c_str(), 1);
        set_gateway_cli_limits({});
        ConfigTest::TearDown();
    }

    fs::path record() const { return root / "record.jsonl"; }
    fs::path scenario_file() const { return root / "scenario.json"; }
    fs::path install_root() const { return data_home() / "Kestrun"; }
    fs::path entry_script() const { return install_root() / "drumvale/dist/index.js"; }

    // The fake gateway as the installed private runtime and entry script.
    void install_gateway() {
        const auto line = "sh " + (testing::fake_gateway_dir() / "make-install-root").string() + " " +
                          install_root().string();
        ASSERT_EQ(std::system(line.c_str()), 0);
    }
    // The fake's switches, without the FAKE_GW_ prefix.
    void scenario(const json& switches) const { testing::write_text(scenario_file(), switches.dump()); }

    // The fake's records of one kind.
    std::vector<json> records(const std::string& kind) const {
        std::vector<json> out;
        std::istringstream lines(testing::slurp(record()));
        for (std::string line; std::getline(lines, line);) {
            auto r = json::parse(line, nullptr, false);
            if (r.is_object() && r.value("kind", "") == kind) out.push_back(r);
        }
        return out;
    }

    // The argument vectors of the gateway runs so far, in order.
    std::vector<json> cli_runs() const {
        std::vector<json> out;
        for (auto& r : records("cli")) out.push_back(r["argv"]);
        return out;
    }

    // Puts `folder` first on PATH until the test ends.
    void prepend_path(const fs::path& folder) const {
        setenv("PATH", (folder.string() + ":" + saved_path_).c_str(), 1);
    }

private:
    std::string saved_path_;
};

}  // namespace kestrun::config

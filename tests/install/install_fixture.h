#pragma once
// Shared pieces of the installation tests: the packaged-resources fixture and a
// stand-in runtime, both built by the scripts in tests/fakes/packaged-resources.
#include <cstdlib>
#include <string>
#include <vector>

#include "install/bundled_drumvale.h"
#include "install/paths.h"
#include "shell/events.h"
#include "support/test_env.h"

namespace kestrun::testing {

inline std::string quoted_arg(const std::string& text) { return install::sh_quote(text); }

inline fs::path fixture_script(const std::string& name) {
    return fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes" / "packaged-resources" / name;
}

// Runs one of the fixture scripts; true on exit status 0.
inline bool run_fixture(const std::string& name, const fs::path& dir, const std::string& options = "") {
    const std::string line = quoted_arg(fixture_script(name).string()) + " " + quoted_arg(dir.string()) + " " + options;
    return std::system(line.c_str()) == 0;
}

// The messages of the "backend-log" events, in order.
inline std::vector<std::string> log_messages(const RecordingEmitter& events) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events.events()) {
        if (name == "backend-log") out.push_back(payload["message"]);
    }
    return out;
}

class InstallEnv : public ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        resources = root / "app" / "resources";
        setenv("KESTRUN_RESOURCE_DIR", resources.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KESTRUN_RESOURCE_DIR");
        ScratchEnv::TearDown();
    }
    void make_resources(const std::string& options = "") {
        ASSERT_TRUE(run_fixture("make-packaged-resources", resources, options));
    }
    void make_runtime() { ASSERT_TRUE(run_fixture("make-node-runtime", install::app_data_dir())); }

    fs::path resources;
};

}  // namespace kestrun::testing

#pragma once
// Shared pieces of the installation tests: the packaged-resources fixture and a
// stand-in runtime, both built by the scripts in tests/fakes/packaged-resources.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "install/bundled_drumvale.h"
#include "install/node_runtime.h"
#include "install/paths.h"
#include "install/staging.h"
#include "platform/sha256.h"
#include "shell/events.h"
#include "shell/runners.h"
#include "support/recording_emitter.h"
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

// Whether `install_root` holds anything an interrupted install leaves there (the staging
// folders and set-aside copies of the runtime and the gateway package, download folders).
inline bool install_leftovers_present(const fs::path& install_root) {
    std::vector<std::string> prefixes = {install::kDownloadPrefix};
    for (const char* name : {"node", "drumvale"}) {
        prefixes.push_back(install::staging_prefix(install_root / name));
        prefixes.push_back(install::set_aside_prefix(install_root / name));
    }
    std::error_code ec;
    for (fs::directory_iterator it(install_root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (std::ranges::any_of(prefixes, [&](const std::string& p) { return name.starts_with(p); })) return true;
    }
    return false;
}

inline std::string sha256_hex(const std::string& bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

// The messages of the "backend-log" events, in order.
inline std::vector<std::string> log_messages(const RecordingEmitter& events) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events.events()) {
        if (name == "backend-log") out.push_back(payload["message"]);
    }
    return out;
}

// The stand-in runtime's node: it only tells its version.
inline const std::string kFixtureNodeScript = "#!/bin/sh\necho v22.22.1\n";

// A distribution in the layout of the Linux tarball, packed with the system tar in
// `staging`; answers the archive's bytes.
inline std::string build_node_archive(const fs::path& staging, bool with_npm,
                                      const std::string& node_script = kFixtureNodeScript,
                                      const std::string& npm_cli = "// npm\n") {
    const auto top = staging / ("node-v22.22.1-" + install::node_platform_id());
    write_text(top / "bin/node", node_script);
    fs::permissions(top / "bin/node", fs::perms::owner_all, fs::perm_options::add);
    if (with_npm) {
        write_text(top / "lib/node_modules/npm/bin/npm-cli.js", npm_cli);
        fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", top / "bin/npm");
    }
    write_text(top / "lib/node_modules/corepack/dist/corepack.js", "// corepack\n");
    fs::create_symlink("../lib/node_modules/corepack/dist/corepack.js", top / "bin/corepack");
    write_text(top / "bin/npx", "#!/bin/sh\n");
    for (const char* name : {"CHANGELOG.md", "LICENSE", "README.md"}) write_text(top / name, name);
    // Incompressible filler, so the body arrives in many chunks.
    std::string filler(256 * 1024, '\0');
    std::mt19937 random(42);
    for (auto& c : filler) c = static_cast<char>(random());
    write_text(top / "include/node/filler.bin", filler);

    const auto archive = staging / "fixture.tar.gz";
    auto tar = hidden_command("/usr/bin/tar");
    tar.args = {"-czf", archive.string(), "-C", staging.string(), top.filename().string()};
    auto packed = run_captured(tar);
    EXPECT_TRUE(packed && packed->status.success());
    return slurp(archive);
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

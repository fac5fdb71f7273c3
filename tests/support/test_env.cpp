/*
 * Builds a test's folder tree and edits the process environment to match it. SetUp fills in root,
 * from which the path helpers derive, so it must run before they are used. TearDown removes the
 * tree but leaves the variables set; the next SetUp overwrites them.
 */
#include "support/test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrun::testing {

void ScratchEnv::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::path(KESTRUN_SCRATCH_ROOT) /
           (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(getpid()));
    // TearDown keeps a failed test's folder, and process ids come round again, so the name may
    // already be taken.
    fs::remove_all(root);
    fs::create_directories(home());
    fs::create_directories(tmp());
    setenv("HOME", home().c_str(), 1);
    setenv("TMPDIR", tmp().c_str(), 1);
    setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    fs::create_directories(root / "run");
    // The XDG rules want this folder open to its owner alone; create_directories leaves the mode
    // to the umask.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DRUMVALE_STATE_DIR");
    unsetenv("MORVANE_STATE_DIR");
    unsetenv("DRUMVALE_CONFIG_DIR");
    unsetenv("DRUMVALE_CORE_PATH");
}

void ScratchEnv::TearDown() {
    if (!HasFailure()) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

fs::path ScratchEnv::panel_temp() const { return tmp() / ("kestrun-" + std::to_string(getuid())); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer. old_ stays empty for an unset
    // variable, so the destructor can tell unset from set to nothing.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

fs::path fake_program(const std::string& name) { return fs::path(KESTRUN_FAKES_DIR) / name; }

}  // namespace kestrun::testing

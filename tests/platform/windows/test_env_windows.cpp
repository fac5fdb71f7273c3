// The scratch folders of support/test_env.h for the Windows tests: TMP and TEMP (what
// GetTempPathW reads), HOME and USERPROFILE point into a fresh folder of the build tree.
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/process_id.h"
#include "support/test_env.h"

namespace kestrun::testing {

void ScratchEnv::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::path(KESTRUN_SCRATCH_ROOT) / (std::string(info->test_suite_name()) + "." + info->name() + "." +
                                             std::to_string(platform::current_process_id()));
    fs::remove_all(root);
    fs::create_directories(home());
    fs::create_directories(tmp());
    for (const char* name : {"TMP", "TEMP"}) platform::set_env(name, tmp().string() + "\\");
    platform::set_env("HOME", home().string());
    platform::set_env("USERPROFILE", home().string());
}

void ScratchEnv::TearDown() {
    if (!HasFailure()) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

// The temporary folder itself: on Windows it is already the user's own.
fs::path ScratchEnv::panel_temp() const { return tmp(); }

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

fs::path fake_program(const std::string& name) { return fs::path(KESTRUN_FAKES_DIR) / (name + ".exe"); }

}  // namespace kestrun::testing

#pragma once
// The golden case of a start with the service token: the files laid out before it, and
// the configuration text expected after it (paths under the scratch folder written as
// "<scratch>").
#include <filesystem>
#include <string>
#include <string_view>

#include "config/panel_channels.h"
#include "install/paths.h"
#include "support/test_env.h"

namespace kestrun::testing {

inline constexpr const char* kGoldenServiceToken = "svc-token-1f9e2d";

inline std::string golden_text(const char* name) {
    return slurp(std::filesystem::path(KESTRUN_TESTS_SOURCE_DIR) / "config/golden" / name);
}

// The rich configuration, the user's channel list, two employees and the skills folder.
inline void lay_out_token_golden_input(const std::filesystem::path& state) {
    write_text(state / "drumvale.json", golden_text("token_steps_input.json"));
    write_text(config::panel_channels_path(state), R"(["telegram"])");
    write_text(state / "employees.json", R"([
  {"device_id": "dev-a", "agent_id": "buyer", "name": "Buyer", "specialty": "采购"},
  {"device_id": "dev-b", "agent_id": "writer", "name": "Writer", "specialty": "营销", "skills": ["a", "a"]}
])");
    std::filesystem::create_directories(install::bundled_skills_dir());
}

// The expected text; release builds accept no development-server origins.
inline std::string token_golden_output() {
    auto expected = golden_text("token_steps_output.json");
#ifdef NDEBUG
    for (std::string_view dev : {",\n        \"http://localhost:5173\"", ",\n        \"http://localhost:5174\"",
                                 ",\n        \"http://localhost:5175\""}) {
        expected.erase(expected.find(dev), dev.size());
    }
#endif
    return expected;
}

// `text` with every occurrence of the scratch folder written as "<scratch>".
inline std::string with_scratch_placeholder(std::string text, const std::filesystem::path& scratch) {
    const auto root = scratch.string();
    for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<scratch>");
    return text;
}

}  // namespace kestrun::testing

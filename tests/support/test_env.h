#pragma once
// Every test runs in a fresh scratch folder under the build tree: HOME, TMPDIR and the
// XDG folders point into it, so no test touches the real home, temporary folder or
// session bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrun::testing {

namespace fs = std::filesystem;

class ScratchEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path root;  // the scratch folder
    fs::path home() const { return root / "home"; }
    fs::path tmp() const { return root / "tmp"; }
    fs::path data_home() const { return root / "home/.local/share"; }
    fs::path config_home() const { return root / "home/.config"; }

    // The panel's private temporary folder inside the scratch TMPDIR.
    fs::path panel_temp() const;
};

// Sets an environment variable (a KESTRUN_ setting's override, say) for the life of the
// object, then puts back what it was.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Reads a whole file; empty when it does not exist.
std::string slurp(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
// The path of a fake outside program built into the tests' fakes folder.
fs::path fake_program(const std::string& name);

}  // namespace kestrun::testing

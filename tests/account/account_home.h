#pragma once
// The account's files where the panel finds them: ~/.drumvale, the memory root (and the
// gateway's state folder, where panel-config.json lives). On Linux the home is the scratch
// folder's. On Windows it is the profile's known folder, which no variable moves: under
// Wine, the build tree's own prefix, shared by the tests (they take turns on it:
// platform-windows/CMakeLists.txt), so each test empties the folder before and after.
// Anywhere else (a real Windows profile) these tests skip themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "account/memory_backup_collect.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::account {

// Empties the account's folder when it is the tests' own; false when it is not.
inline bool take_account_home(const fs::path& scratch) {
    auto home = home_state_dir();
    if (!home) return false;
    const auto inside = home->lexically_relative(scratch);
    if ((inside.empty() || *inside.begin() == "..") && !kestrun::testing::running_under_wine()) return false;
    std::error_code ec;
    fs::remove_all(*home, ec);
    return true;
}

template <class Env>
class AccountHomeEnv : public Env {
protected:
    void SetUp() override {
        Env::SetUp();
        owned_ = take_account_home(this->root);
        if (!owned_) GTEST_SKIP() << "the account's folder here is not the tests' own";
    }
    void TearDown() override {
        if (owned_) take_account_home(this->root);
        Env::TearDown();
    }
    fs::path memory_root() const { return home_state_dir().value_or(fs::path()); }

private:
    bool owned_ = false;
};

}  // namespace kestrun::account

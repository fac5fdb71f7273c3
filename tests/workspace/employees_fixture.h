#pragma once
// A scratch home for the employee tests: the state folder, its files, and the lines the
// steps write to standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/stderr_lines.h"
#include "support/test_env.h"
#include "workspace/employees.h"

namespace kestrun::workspace {

class EmployeesTest : public testing::ScratchEnv {
protected:
    fs::path state() const { return home() / ".drumvale"; }
    fs::path employees_file() const { return state() / "employees.json"; }
    fs::path config() const { return state() / "drumvale.json"; }
    fs::path agent(const std::string& id) const { return state() / "agents" / id; }

    // The account the test's employees are made for, as a wallet writes the address.
    static constexpr const char* kOwner = "0xA11cE";

    static NewEmployee employee(const std::string& agent_id, const std::string& name = "Ann",
                                const std::string& specialty = "秘书", std::vector<std::string> skills = {}) {
        return {"dev-" + agent_id, agent_id, name, "# soul of " + name, specialty, std::move(skills), kOwner};
    }

    template <class F>
    static std::vector<std::string> stderr_of(F&& step) {
        return testing::stderr_lines_of(std::forward<F>(step));
    }
};

}  // namespace kestrun::workspace

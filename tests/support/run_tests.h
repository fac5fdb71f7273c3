#pragma once
// How every test program runs its tests, so that CTest cannot take a test that did not run
// for one that passed. CTest counts a test as skipped when its output has gtest's
// "[  SKIPPED ]" (gtest_discover_tests' rule), and a skip passes a run; but gtest also
// reports the tests of a suite whose set-up failed as skipped. So gtest's printer is
// wrapped:
// - A test that skipped without a reason (the tests of a suite whose set-up failed, or a
//   bare GTEST_SKIP()) is printed "[  NOT RUN  ] <test>: <why>", never as skipped, and the
//   program ends with 1: the test fails. A test may skip only by saying why it does not
//   apply here: GTEST_SKIP() << "why".
// - A run that passed prints, for each skipped test, "kestrun-test-skipped: <test>:
//   <reason>"; scripts/test lists those lines at the end of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kestrun::testing {

inline constexpr const char* kSkippedMark = "kestrun-test-skipped:";

// Why a test or a suite skipped, as it said; empty when it said nothing.
inline std::string skip_reason(const ::testing::TestResult& result) {
    for (int i = 0; i < result.total_part_count(); ++i) {
        const auto& part = result.GetTestPartResult(i);
        if (part.skipped() && part.message() && *part.message()) return part.message();
    }
    return {};
}

class SkipRulePrinter : public ::testing::TestEventListener {
public:
    explicit SkipRulePrinter(::testing::TestEventListener* printer) : printer_(printer) {}

    void OnTestProgramStart(const ::testing::UnitTest& unit) override { printer_->OnTestProgramStart(unit); }
    void OnTestIterationStart(const ::testing::UnitTest& unit, int iteration) override {
        printer_->OnTestIterationStart(unit, iteration);
    }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& unit) override { printer_->OnEnvironmentsSetUpStart(unit); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& unit) override { printer_->OnEnvironmentsSetUpEnd(unit); }
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override { printer_->OnTestSuiteStart(suite); }
    void OnTestStart(const ::testing::TestInfo& info) override { printer_->OnTestStart(info); }
    void OnTestPartResult(const ::testing::TestPartResult& result) override { printer_->OnTestPartResult(result); }
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override { printer_->OnTestSuiteEnd(suite); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& unit) override {
        printer_->OnEnvironmentsTearDownStart(unit);
    }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& unit) override { printer_->OnEnvironmentsTearDownEnd(unit); }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const std::string test = std::string(info.test_suite_name()) + "." + info.name();
        if (!info.result()->Skipped()) return printer_->OnTestEnd(info);
        const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        auto reason = skip_reason(*info.result());
        if (reason.empty() && suite && !suite->ad_hoc_test_result().Failed())
            reason = skip_reason(suite->ad_hoc_test_result());  // the suite skipped, saying why
        if (reason.empty()) {
            const bool set_up_failed = suite && suite->ad_hoc_test_result().Failed();
            not_run_.push_back(test + (set_up_failed ? ": the set-up of its suite failed"
                                                     : ": it skipped without saying why it does not apply here"));
            std::printf("[  NOT RUN  ] %s\n", not_run_.back().c_str());
            std::fflush(stdout);
            return;
        }
        for (auto& c : reason) c = c == '\n' ? ' ' : c;
        skipped_.push_back(test + ": " + reason);
        printer_->OnTestEnd(info);
    }

    void OnTestIterationEnd(const ::testing::UnitTest& unit, int iteration) override {
        // gtest's summary would list the tests that did not run as skipped.
        if (not_run_.empty()) return printer_->OnTestIterationEnd(unit, iteration);
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const auto& suite = *unit.GetTestSuite(i);
            if (suite.ad_hoc_test_result().Failed()) std::printf("[  FAILED  ] %s: its set-up or tear-down\n", suite.name());
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const auto& info = *suite.GetTestInfo(j);
                if (info.result()->Failed()) std::printf("[  FAILED  ] %s.%s\n", suite.name(), info.name());
            }
        }
        for (const auto& test : not_run_) std::printf("[  FAILED  ] %s\n", test.c_str());
        std::fflush(stdout);
    }

    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        printer_->OnTestProgramEnd(unit);
        if (!unit.Passed() || !not_run_.empty()) return;
        for (const auto& line : skipped_) std::printf("%s %s\n", kSkippedMark, line.c_str());
        std::fflush(stdout);
    }

    bool all_ran() const { return not_run_.empty(); }

private:
    std::unique_ptr<::testing::TestEventListener> printer_;
    std::vector<std::string> not_run_;
    std::vector<std::string> skipped_;
};

// RUN_ALL_TESTS under the rule above (gtest's flags already read by InitGoogleTest).
inline int run_all_tests() {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* rule = new SkipRulePrinter(listeners.Release(listeners.default_result_printer()));
    listeners.Append(rule);  // gtest owns it from here
    const int code = RUN_ALL_TESTS();
    return code == 0 && !rule->all_ran() ? 1 : code;
}

}  // namespace kestrun::testing

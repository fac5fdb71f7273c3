/*
 * Checks how arguments are decoded for every command in the checked-in list. For each one an
 * ArgumentTable builds argument objects from the kind samples, sends them through a Probe and
 * compares the answer with the decoded values or the exact error text. The Probe keeps the real
 * name, mode and parameters but swaps the body, so the real decoding runs without side effects.
 * Mismatches are gathered as text and reported together at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "app/commands.h"
#include "base/ascii.h"
#include "shell/command_args.h"
#include "shell/command_list.h"
#include "shell/dispatcher.h"

namespace kestrun {
namespace {

using testing::ListedCommand;
using testing::ListedKey;
using testing::samples;

// The same key in other letter case: "accountid" and "AccountId" for "accountId".
std::vector<std::string> case_variants(const std::string& key) {
    std::string lower = key, flipped = key;
    for (char& ch : lower) ch = ascii_lower_char(ch);
    // Only the first letter changes, so the key must not be empty and should begin with a letter.
    flipped[0] = ascii_is_upper(key[0]) ? ascii_lower_char(key[0]) : ascii_upper_char(key[0]);
    std::vector<std::string> out{flipped};
    // A key already in lower case, such as "port", yields just "Port", because its lower-case form
    // is the right key and would be accepted.
    if (lower != key) out.push_back(lower);
    return out;
}

// Runs the command's argument decoding over a stand-in body that answers the decoded
// arguments, so no real body ever runs.
class Probe {
public:
    explicit Probe(const CommandSpec& spec) : spec_{spec.name, spec.mode, spec.params, {}} {
        // The body captures this, so a Probe must stay where it was built; a copy or a moved one
        // would still count and read through the old object.
        spec_.body = [this](CommandContext& c) -> CommandResult {
            ++body_runs;
            ordered_json decoded = ordered_json::object();
            // Keys the decoder treats as absent are left out of the answer, so a missing optional
            // key and a null one look the same to the caller.
            for (const auto& p : spec_.params)
                if (c.args.has(p.key)) decoded[p.key] = c.args.value(p.key);
            return decoded;
        };
    }
    std::pair<bool, json> call(json args) const {
        std::pair<bool, json> answer{false, nullptr};
        Call call;
        call.name = spec_.name;
        call.args = std::move(args);
        // The reply writes to a local variable, which relies on run_command() answering before it
        // returns. Without a reply the result would stay false and null.
        call.reply = ReplyChannel([&answer](bool ok, std::string text) { answer = {ok, json::parse(text)}; });
        run_command(spec_, call);
        return answer;
    }
    // Lets expect_error() prove that refused arguments never reached the body.
    int body_runs = 0;

private:
    CommandSpec spec_;
};

// Fills in the optional keys as well, so each case can start from a complete object and change one
// thing.
json valid_args(const ListedCommand& command) {
    json args = json::object();
    for (const auto& k : command.keys) args[k.key] = samples(k.kind).valid;
    return args;
}

std::string missing(const ListedCommand& command, const std::string& key) {
    return fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key, command.name);
}

// Every argument rule over every command; the failures of all commands in one list.
class ArgumentTable {
public:
    // The command must be registered, since the result of find() is dereferenced at once; the test
    // asserts this beforehand. The listed command is held by reference and must outlive the table.
    explicit ArgumentTable(const ListedCommand& command)
        : command_(command), probe_(*command_table().find(command.name)) {}

    void expect_error(const json& args, const std::string& text, const std::string& what) {
        ++cases;
        const int runs = probe_.body_runs;
        auto [ok, answer] = probe_.call(args);
        // An error with the right text is not enough: the run count must also be unchanged.
        if (ok || answer != text || probe_.body_runs != runs)
            report(what, fmt::format("answered {} {}, expected the error {}", ok ? "ok" : "error", answer.dump(), text));
    }
    void expect_decoded(const json& args, const json& decoded, const std::string& what) {
        ++cases;
        auto [ok, answer] = probe_.call(args);
        if (!ok || answer != decoded) report(what, fmt::format("answered {}, expected {}", answer.dump(), decoded.dump()));
    }

    void run() {
        const json valid = valid_args(command_);
        json with_extra = valid;
        // Decoding must drop this key without an error, so the expected result is the plain valid
        // object.
        with_extra["undeclaredKey"] = "ignored";
        expect_decoded(with_extra, valid, "undeclared key");

        // Decoding stops at the first required key in the table's order.
        json none = json::object();
        // Only the first required key can appear in the error. A command whose keys are all
        // optional gets no such case.
        for (const auto& k : command_.keys)
            if (!k.optional) {
                expect_error(none, missing(command_, k.key), "empty arguments");
                break;
            }
        for (const auto& k : command_.keys) run_key(valid, k);
    }

    std::vector<std::string> failures;
    int cases = 0;

private:
    void run_key(const json& valid, const ListedKey& k) {
        json without = valid;
        without.erase(k.key);
        // Puts the valid value under a differently cased name. Since key names are matched
        // exactly, this counts as an undeclared key and the real one as missing.
        auto differently_cased = [&](const std::string& variant) {
            json args = without;
            args[variant] = valid[k.key];
            return args;
        };
        // For an optional key, leaving it out, sending null and using the wrong case all decode to
        // the same object without the key.
        if (k.optional) {
            expect_decoded(without, without, k.key + " missing");
            json null_value = without;
            null_value[k.key] = nullptr;
            expect_decoded(null_value, without, k.key + " null");
            for (const auto& variant : case_variants(k.key))
                expect_decoded(differently_cased(variant), without, k.key + " as " + variant);
        } else {
            expect_error(without, missing(command_, k.key), k.key + " missing");
            for (const auto& variant : case_variants(k.key))
                expect_error(differently_cased(variant), missing(command_, k.key), k.key + " as " + variant);
            const auto& null_reason = samples(k.kind).null_reason;
            // An empty reason means that null is a value of this kind, as for JSON, so there is no
            // error to expect.
            if (!null_reason.empty()) {
                json null_value = valid;
                null_value[k.key] = nullptr;
                expect_error(null_value, invalid(k.key, null_reason), k.key + " null");
            }
        }
        for (const auto& [value, reason] : samples(k.kind).wrong) {
            // All other keys stay valid, so decoding gets as far as this key and the error must
            // name it.
            json args = valid;
            args[k.key] = value;
            expect_error(args, invalid(k.key, reason), fmt::format("{} = {}", k.key, value.dump()));
        }
    }
    std::string invalid(const std::string& key, const std::string& reason) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_.name, reason);
    }
    void report(const std::string& what, const std::string& how) {
        failures.push_back(fmt::format("{} ({}): {}", command_.name, what, how));
    }

    const ListedCommand& command_;
    Probe probe_;
};

class CommandArgsTest : public testing::ScratchEnv {};

TEST_F(CommandArgsTest, EveryCommandRefusesMissingAndMistypedKeysWithTheReaderText) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> failures;
    int cases = 0;
    for (const auto& command : testing::listed_commands()) {
        // Has to come before the ArgumentTable, whose constructor dereferences the same lookup.
        ASSERT_NE(command_table().find(command.name), nullptr) << command.name;
        ArgumentTable table(command);
        table.run();
        cases += table.cases;
        // Gathering the texts instead of failing at once lets one run show the mismatches of all
        // commands.
        failures.insert(failures.end(), table.failures.begin(), table.failures.end());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("%d argument cases over the command table in %lld ms\n", cases, static_cast<long long>(took.count()));
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
}

}  // namespace
}  // namespace kestrun

#include <gtest/gtest.h>

#include <set>
#include <fmt/format.h>

#include "app/commands.h"
#include "shell/command_list.h"

namespace kestrun {
namespace {

using testing::ListedCommand;

// The list's kind words as the table's parameter kinds; the structured kinds all check
// their shape themselves, which the argument-error table exercises.
Kind kind_of(const std::string& word) {
    static const std::map<std::string, Kind> kinds = {
        {"text", Kind::Text},           {"bool", Kind::Bool},
        {"u16", Kind::U16},             {"u32", Kind::U32},
        {"u64", Kind::U64},             {"list", Kind::TextList},
        {"JSON", Kind::Any},            {"RunMode", Kind::Structured},
        {"ContainerConfig", Kind::Structured}, {"SetupOptions", Kind::Structured},
    };
    return kinds.at(word);
}

std::string describe(const ListedCommand& listed) {
    std::string keys;
    for (const auto& k : listed.keys) keys += fmt::format(" {}{}:{}", k.key, k.optional ? "?" : "", k.kind);
    return fmt::format("{}{}", listed.mode, keys);
}

std::string describe(const CommandSpec& spec) {
    static const char* names[] = {"text", "bool", "u16", "u32", "u64", "list", "JSON", "structured"};
    std::string keys;
    for (const auto& p : spec.params)
        keys += fmt::format(" {}{}:{}", p.key, p.required ? "" : "?", names[static_cast<int>(p.kind)]);
    return fmt::format("{}{}", spec.mode == Mode::Sync ? "sync" : "async", keys);
}

bool same(const ListedCommand& listed, const CommandSpec& spec) {
    if ((listed.mode == "sync") != (spec.mode == Mode::Sync)) return false;
    if (listed.keys.size() != spec.params.size()) return false;
    for (size_t i = 0; i < listed.keys.size(); ++i) {
        const auto& k = listed.keys[i];
        const auto& p = spec.params[i];
        if (k.key != p.key || k.optional == p.required || kind_of(k.kind) != p.kind) return false;
    }
    return true;
}

class CommandListTest : public testing::ScratchEnv {};

TEST_F(CommandListTest, RegisteredTableEqualsTheCheckedInList) {
    const auto listed = testing::listed_commands();
    const auto& table = command_table();
    std::vector<std::string> differences;
    std::set<std::string> listed_names;
    for (const auto& command : listed) {
        listed_names.insert(command.name);
        const CommandSpec* spec = table.find(command.name);
        if (spec == nullptr) {
            differences.push_back(command.name + ": not registered");
        } else if (!same(command, *spec)) {
            differences.push_back(fmt::format("{}: registered {}; listed {}", command.name, describe(*spec), describe(command)));
        }
    }
    for (const auto& name : table.names())
        if (!listed_names.contains(name)) differences.push_back(name + ": registered, not listed");
    EXPECT_EQ(listed.size(), 149u);
    EXPECT_EQ(table.size(), listed_names.size());
    EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
}

TEST_F(CommandListTest, OnlyShortCommandsRunOnTheCallingThread) {
    // The six of the session and the desired state, six that answer a constant, a name or a
    // path, and the three of the message claims (a lock and a small map): none of them waits,
    // so none needs the trip to the pool and back.
    std::set<std::string> sync;
    for (const auto& command : testing::listed_commands())
        if (command.mode == "sync") sync.insert(command.name);
    EXPECT_EQ(sync, (std::set<std::string>{"get_autostart", "set_autostart", "load_crash_session", "save_crash_session",
                                           "clear_crash_session", "get_desired_gateway_state", "test_invoke",
                                           "get_hostname", "get_home_dir", "get_china_mirrors",
                                           "get_supported_channels", "get_supported_apis", "claim_message",
                                           "release_message", "finish_message"}));
}

TEST_F(CommandListTest, TheGatewayToolCallStaysUnknown) {
    // The interface stops its polling on the "not found" answer of this name.
    EXPECT_EQ(command_table().find("invoke_gateway_tool"), nullptr);
}

}  // namespace
}  // namespace kestrun

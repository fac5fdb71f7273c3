#pragma once
// The checked-in list of every command the panel serves (command_list.json beside this
// file): name, mode, argument keys in order with their kind and optional mark, and what a
// call answers. The registered table must equal it; the interface's typed command map is
// held to the same list by its own test.
#include <string>
#include <vector>

#include "shell/command_table.h"
#include "support/test_env.h"

namespace kestrun::testing {

struct ListedKey {
    std::string key;
    std::string kind;  // text, bool, u16, u32, u64, list, JSON, RunMode, ContainerConfig, SetupOptions
    bool optional = false;
};

struct ListedCommand {
    std::string name;
    std::string mode;  // "sync" or "async"
    std::vector<ListedKey> keys;
    std::string result;
};

inline std::vector<ListedCommand> listed_commands() {
    std::vector<ListedCommand> out;
    const auto list = json::parse(slurp(fs::path(KESTRUN_TESTS_SOURCE_DIR) / "shell/command_list.json"));
    for (const auto& row : list) {
        ListedCommand command{row.at("name"), row.at("mode"), {}, row.at("result")};
        for (const auto& key : row.at("keys")) command.keys.push_back({key.at("key"), key.at("kind"), key.at("optional")});
        out.push_back(std::move(command));
    }
    return out;
}

}  // namespace kestrun::testing

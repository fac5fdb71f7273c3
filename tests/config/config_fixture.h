#pragma once
// A scratch home with helpers to call the configuration commands and to see whether a
// file was rewritten (every write replaces the file, so its inode changes).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "shell/dispatcher.h"
#include "support/test_env.h"

namespace kestrun::config {

namespace fs = std::filesystem;

class ConfigTest : public testing::ScratchEnv {
protected:
    fs::path state() const { return home() / ".drumvale"; }
    fs::path config() const { return state() / "drumvale.json"; }

    // Runs a registered command the way the dispatcher does; {ok, JSON text of the answer}.
    static std::pair<bool, std::string> call(const std::string& name, json args = json::object()) {
        std::pair<bool, std::string> answer{false, "<no answer>"};
        const CommandSpec* spec = command_table().find(name);
        if (spec == nullptr) return answer;
        Call c;
        c.name = name;
        c.args = std::move(args);
        c.reply = ReplyChannel([&](bool ok, std::string text) { answer = {ok, std::move(text)}; });
        run_command(*spec, std::move(c));  // moved: a copy of a deep value would recurse
        return answer;
    }

    static ino_t inode(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_ino;
    }

    static unsigned mode(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }

    // The debug log's messages, without their time stamps.
    std::vector<std::string> debug_messages() const {
        std::vector<std::string> out;
        const auto text = testing::slurp(panel_temp() / "kestrun-gateway-debug.log");
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            out.push_back(text.substr(at + 22, nl - at - 22));  // "[YYYY-MM-DD HH:MM:SS] "
        }
        return out;
    }
};

}  // namespace kestrun::config

#pragma once
// A scratch home with panel-config.json helpers, a command caller and a key encryption
// with a fixed secret and a counting nonce source.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <string>
#include <utility>

#include "account/api_key_crypto.h"
#include "account_home.h"
#include "app/commands.h"
#include "shell/dispatcher.h"
#include "support/test_env.h"

namespace kestrun::account {

namespace fs = std::filesystem;

// Runs a registered command the way the dispatcher does; {ok, the answer as JSON}.
inline std::pair<bool, ordered_json> call(const std::string& name, json args = json::object()) {
    std::pair<bool, ordered_json> answer{false, "<no answer>"};
    const CommandSpec* spec = command_table().find(name);
    if (spec == nullptr) return {false, "<no such command>"};
    Call c;
    c.name = name;
    c.args = std::move(args);
    c.reply = ReplyChannel([&](bool ok, std::string text) { answer = {ok, ordered_json::parse(text)}; });
    run_command(*spec, c);
    return answer;
}

inline InstallationSecret test_secret() {
    InstallationSecret secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i);
    return secret;
}

// Nonces 100, 101, ... for the first encryption, then on from where it stopped.
inline KeyEncryption test_encryption(std::shared_ptr<unsigned char> next = std::make_shared<unsigned char>(100)) {
    return KeyEncryption{
        .secret = [] { return Result<InstallationSecret>(test_secret()); },
        .random = [next](std::span<unsigned char> out) -> Status {
            for (auto& b : out) b = (*next)++;
            return {};
        },
        .label = "kestrun-panel-apikey-enc-v001:",
    };
}

// 2026-12-13T19:30:05Z plus `nanos`.
inline std::chrono::system_clock::time_point at(long long nanos = 0, long long extra_seconds = 0) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797190205 + extra_seconds)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

class PanelConfigTest : public AccountHomeEnv<testing::ScratchEnv> {
protected:
    fs::path file() const { return home_state_dir().value_or(fs::path()) / "panel-config.json"; }
    void write_file(const std::string& text) const { testing::write_text(file(), text); }
    std::string file_text() const { return testing::slurp(file()); }
    static unsigned mode(const fs::path& path) {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec) return 0;
        return static_cast<unsigned>(status.permissions() & fs::perms::mask);
    }
};

}  // namespace kestrun::account

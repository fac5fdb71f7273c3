// A freshly started panel (the real executable, nothing registered before) with tokens
// already in the gateway's configuration, and one written there after it started: the
// gateway it launches prints them all, yet no piece of any token reaches a log file of
// the temporary folder or an event the page receives. The gateway's own output file, which
// the gateway writes itself and which outlives the panel, holds them as printed.
#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "base/base64.h"
#include "gateway/cli_logs.h"
#include "gateway/launch.h"
#include "gateway/probes.h"
#include "gateway/start.h"
#include "gateway/stop.h"
#include "gateway_fixture.h"
#include "platform/process.h"
#include "shell/logs.h"
#include "support/recording_emitter.h"

namespace kestrun::gateway {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

// A token nobody registered before: random letters only, so that no piece of it is an
// ordinary word of a log line.
std::string fresh_token() {
    static std::mt19937_64 random{std::random_device{}()};
    constexpr std::string_view letters = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
    std::string token;
    for (int i = 0; i < 36; ++i) token += letters[random() % letters.size()];
    return token;
}

// The first 8-character piece of `token` found in `text`, if any.
std::optional<std::string> piece_in(const std::string& text, const std::string& token) {
    for (size_t at = 0; at + 8 <= token.size(); ++at) {
        if (text.find(token.substr(at, 8)) != std::string::npos) return token.substr(at, 8);
    }
    return std::nullopt;
}

// Fails for every eight-character piece of a secret found in one of the places.
void expect_no_piece(const std::vector<std::pair<std::string, std::string>>& places,
                     const std::vector<std::string>& secrets) {
    for (const auto& [place, text] : places) {
        for (const auto& secret : secrets) {
            const auto piece = piece_in(text, secret);
            EXPECT_FALSE(piece) << place << " holds \"" << piece.value_or("") << "\" of " << secret;
        }
    }
}

class SecretMasking : public testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        setenv("FAKE_GW_RECORD", record().c_str(), 1);
        setenv("FAKE_GW_SCENARIO_FILE", (root / "scenario.json").c_str(), 1);
        setenv("PATH", "/usr/bin:/bin", 1);  // no drumvale on the search path
    }
    void TearDown() override {
        if (panel_.pid() > 0) panel_.kill_tree();
        if (reader_.joinable()) reader_.join();
        // The gateway runs in a session of its own: ended by its recorded id.
        for (const auto& r : records("listen")) ::kill(r.value("pid", 0), SIGKILL);
        unsetenv("FAKE_GW_RECORD");
        unsetenv("FAKE_GW_SCENARIO_FILE");
        GatewayTest::TearDown();
    }

    // Starts `kestrun-panel --run --serve-ui` and reads its event stream from the start.
    void start_panel() {
        platform::Command command;
        command.program = KESTRUN_PANEL_EXE;
        command.args = {"--run", "--serve-ui"};
        command.log_file = root / "panel-output.txt";
        auto child = platform::spawn(command);
        ASSERT_TRUE(child) << child.error();
        panel_ = std::move(*child);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto output = slurp(root / "panel-output.txt");
            const auto at = output.find("ui-server: http://127.0.0.1:");
            const auto key_at = output.find("/#key=", at);
            const auto end = output.find('\n', key_at);
            if (at != std::string::npos && key_at != std::string::npos && end != std::string::npos) {
                port_ = std::stoi(output.substr(at + 28, key_at - at - 28));
                key_ = output.substr(key_at + 6, end - key_at - 6);
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << output;
            std::this_thread::sleep_for(20ms);
        }
        reader_ = std::thread([this] {
            httplib::Client client("127.0.0.1", port_);
            client.set_read_timeout(120);
            client.Get("/__bridge/events?key=" + key_, [this](const char* data, size_t n) {
                std::lock_guard lock(mutex_);
                events_.append(data, n);
                return true;
            });
        });
        ASSERT_TRUE(wait_for([&] { return events_text().find(": connected") != std::string::npos; }));
    }

    json invoke(const std::string& cmd, const json& args = json::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120);
        auto reply = client.Post("/__bridge/invoke", {{"X-Kestrun-Key", key_}, {"X-Kestrun-Command", cmd}},
                                 json({{"cmd", cmd}, {"args", args}}).dump(), "application/json");
        return reply && reply->status == 200 ? json::parse(reply->body) : json();
    }

    std::string events_text() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Polls `done` until it holds; false after a bound only a fault reaches.
    template <class Done>
    static bool wait_for(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Starts the gateway, waits until it is ready, stops it, and waits for the look three
    // seconds after the launch, which copies the gateway's output into the debug log.
    void run_gateway_once() {
        EXPECT_EQ(invoke("start_gateway", {{"foreground", false}}),
                  json({{"ok", true}, {"value", "Gateway starting..."}}));
        ASSERT_TRUE(wait_for([&] { return events_text().find(R"("state":"ready")") != std::string::npos; }))
            << events_text();
        EXPECT_EQ(invoke("stop_gateway"), json({{"ok", true}, {"value", "Gateway stopped"}}));
        ASSERT_TRUE(wait_for([&] { return events_text().find(R"("state":"stopped")") != std::string::npos; }))
            << events_text();
        const auto debug_log = panel_temp() / kDebugLogName;
        ASSERT_TRUE(wait_for([&] { return slurp(debug_log).find("[Spawn] Port 18789") != std::string::npos; }))
            << slurp(debug_log);
    }

    // Every text the panel wrote or sent: the event stream, its output, and every file
    // under the temporary folder but the gateway's own output file.
    std::vector<std::pair<std::string, std::string>> what_the_panel_wrote() {
        std::vector<std::pair<std::string, std::string>> places = {
            {"the event stream", events_text()}, {"the panel's output", slurp(root / "panel-output.txt")}};
        for (const auto& entry : fs::recursive_directory_iterator(tmp())) {
            if (!entry.is_regular_file() || entry.path() == gateway_log_path()) continue;
            places.emplace_back(entry.path().string(), slurp(entry.path()));
        }
        return places;
    }

    platform::Child panel_;
    int port_ = 0;
    std::string key_;
    std::thread reader_;
    std::mutex mutex_;
    std::string events_;
};

TEST_F(SecretMasking, NoPieceOfAnyTokenReachesALogOrAnEvent) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    const auto gateway_token = fresh_token();
    const auto telegram = fresh_token();
    const auto slack_app = fresh_token();
    const auto slack_bot = fresh_token();
    const auto service = fresh_token();
    const auto late = fresh_token();  // configured after the panel started
    const std::vector<std::string> at_start = {gateway_token, telegram, slack_app, slack_bot, service};
    auto tokens = at_start;
    tokens.push_back(late);

    json config = {{"gateway", {{"auth", {{"token", gateway_token}}}}},
                   {"channels",
                    {{"telegram", {{"enabled", true}, {"botToken", telegram}}},
                     {"slack", {{"accounts", {{"work", {{"appToken", slack_app}, {"botToken", slack_bot}}}}}}},
                     {"kestrun", {{"enabled", true}, {"jwt", service}}}}}};
    const auto config_file = home() / ".drumvale/drumvale.json";
    write_text(config_file, config.dump(2));

    // The gateway prints every token at its start and goes on serving.
    std::string printed;
    for (const auto& token : tokens) printed += "[gateway] token in use: " + token + "\n";
    write_text(root / "scenario.json", json({{"CLI_STDERR_GATEWAY_RUN", printed}}).dump());

    start_panel();
    // The page logs a line with the tokens configured so far before any gateway was launched.
    std::string page_line = "[Page] seen:";
    for (const auto& token : at_start) page_line += " " + token;
    EXPECT_EQ(invoke("append_debug_log", {{"line", page_line}}), json({{"ok", true}, {"value", nullptr}}));

    config["channels"]["discord"] = {{"enabled", true}, {"token", late}};
    write_text(config_file, config.dump(2));
    run_gateway_once();
    const auto debug_log = panel_temp() / kDebugLogName;

    // The gateway did print them (its own output file), and the exit told its last lines.
    const auto gateway_output = slurp(gateway_log_path());
    for (const auto& token : tokens) ASSERT_NE(gateway_output.find(token), std::string::npos) << token;
    const auto events = events_text();
    EXPECT_NE(events.find("[gateway] token in use: ********"), std::string::npos) << events;
    EXPECT_NE(slurp(debug_log).find("[gateway] token in use: ********"), std::string::npos);

    const auto places = what_the_panel_wrote();
    ASSERT_GT(places.size(), 2u);
    expect_no_piece(places, tokens);
}

// Channel credentials under other names than token or secret (`apiKey`, `appKey`,
// `encryptKey`) and webhook addresses that carry their secret (in the path, the query or
// a user:password@) are masked too, with the addresses' hosts still readable: nothing of
// them reaches a log file, an event, or the answer of a log command.
TEST_F(SecretMasking, KeysAndWebhookSecretsAreMaskedEverywhere) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    const auto hex = [](std::string text) {
        for (auto& c : text) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
        return text;
    };
    const auto uuid = [&] {
        const auto h = hex(fresh_token());
        return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
               h.substr(20, 12);
    };
    const auto api_key = fresh_token(), app_key = fresh_token(), encrypt_key = fresh_token();
    const auto slack = fresh_token().substr(0, 24), discord = fresh_token() + fresh_token(), feishu = uuid();
    const auto dingtalk = hex(fresh_token()), wecom = uuid(), password = fresh_token().substr(0, 20);
    const auto telegram = "7734012265:" + fresh_token().substr(0, 35);
    const std::vector<std::string> secrets = {api_key, app_key, encrypt_key, slack,   discord,
                                              feishu,  dingtalk, wecom,      telegram, password};
    const std::vector<std::string> addresses = {
        "https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/" + slack,
        "https://discord.com/api/webhooks/112233445566778899/" + discord,
        "https://open.feishu.cn/open-apis/bot/v2/hook/" + feishu,
        "https://oapi.dingtalk.com/robot/send?access_token=" + dingtalk,
        "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + wecom,
        "https://api.telegram.org/bot" + telegram + "/sendMessage",
        "https://relay:" + password + "@relay.example.com/inbox",
    };

    json config = {{"channels",
                    {{"feishu",
                      {{"accounts",
                        {{"main", {{"appId", "cli_a1b2c3"}, {"encryptKey", encrypt_key}, {"webhookUrl", addresses[2]}}}}}}},
                     {"dingtalk", {{"appKey", app_key}, {"webhook", addresses[3]}}},
                     {"slack", {{"accounts", {{"alerts", {{"webhookUrl", addresses[0]}}}}}}},
                     {"discord", {{"accounts", {{"hook", {{"url", addresses[1]}}}}}}},
                     {"wecom", {{"webhook", addresses[4]}}},
                     {"telegram", {{"accounts", {{"relay", {{"apiBase", addresses[5]}}}}}}},
                     {"custom", {{"apiKey", api_key}, {"relay", addresses[6]}}}}}};
    write_text(home() / ".drumvale/drumvale.json", config.dump(2));

    // The gateway prints the keys and the whole addresses at its start, in its channel
    // logs and in its log file; the page logs them too.
    std::string printed;
    for (const auto& key : {api_key, app_key, encrypt_key}) printed += "[gateway] key in use: " + key + "\n";
    for (const auto& address : addresses) printed += "[gateway] posting to " + address + "\n";
    printed += "[gateway] telegram bot " + telegram + " unauthorized\n";
    write_text(root / "scenario.json",
               json({{"CLI_STDERR_GATEWAY_RUN", printed}, {"CLI_STDOUT_CHANNELS_LOGS", printed}}).dump());
    write_text(home() / ".drumvale/logs/drumvale.log", printed);

    start_panel();
    EXPECT_EQ(invoke("append_debug_log", {{"line", "[Page] " + printed}}), json({{"ok", true}, {"value", nullptr}}));
    run_gateway_once();
    const auto channel_logs = invoke("get_gateway_logs");
    const auto gateway_logs = invoke("read_drumvale_logs");
    ASSERT_EQ(channel_logs.value("ok", false), true) << channel_logs;
    ASSERT_EQ(gateway_logs.value("ok", false), true) << gateway_logs;

    for (const auto& secret : secrets) ASSERT_NE(slurp(gateway_log_path()).find(secret), std::string::npos) << secret;
    // What is left of an address says where it went.
    const auto events = events_text();
    for (const auto& readable : {"hooks.slack.com/services/", "open.feishu.cn/open-apis/bot/v2/hook/********",
                                 "oapi.dingtalk.com/robot/send?access_token=********", "@relay.example.com/inbox"}) {
        EXPECT_NE(events.find(readable), std::string::npos) << readable;
        EXPECT_NE(gateway_logs.dump().find(readable), std::string::npos) << readable;
    }
    auto places = what_the_panel_wrote();
    places.emplace_back("the answer of get_gateway_logs", channel_logs.dump());
    places.emplace_back("the answer of read_drumvale_logs", gateway_logs.dump());
    expect_no_piece(places, secrets);
}

// Service tokens replaced stay masked as long as the panel runs: four account switches (each
// restarting the gateway) and then three token pushes to the gateway that runs, which
// prints every service token it has seen at its start, then ends by itself. Its end event,
// the debug log and the logs commands (read_drumvale_logs, get_gateway_logs) hold no piece
// of any of them, the first account's and the running gateway's own included.
TEST_F(SecretMasking, ReplacedServiceTokensStayMaskedUntilTheGatewayThatUsedThemHasEnded) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    std::vector<std::string> tokens;
    for (int i = 0; i < 8; ++i) tokens.push_back(fresh_token());
    write_text(home() / ".drumvale/drumvale.json",
               json{{"channels", {{"kestrun", {{"enabled", true}, {"jwt", tokens[0]}}}}},
                    {"models", {{"providers", {{"kestrun", {{"apiKey", tokens[0]}}}}}}}}
                   .dump(2));
    // Each run prints the tokens the panel had handed out when it was launched.
    const auto print_up_to = [&](size_t last) {
        std::string printed;
        for (size_t i = 0; i <= last; ++i) printed += "[gateway] service token seen: " + tokens[i] + "\n";
        write_text(root / "scenario.json", json({{"CLI_STDERR_GATEWAY_RUN", printed}}).dump());
        return printed;
    };
    print_up_to(0);
    start_panel();
    EXPECT_EQ(invoke("start_gateway", {{"foreground", false}}),
              json({{"ok", true}, {"value", "Gateway starting..."}}));
    ASSERT_TRUE(wait_for([&] { return events_text().find(R"("state":"ready")") != std::string::npos; }));
    for (size_t i = 1; i <= 4; ++i) {  // another account each time: the gateway restarts for it
        print_up_to(i);
        const auto answer =
            invoke("switch_gateway_account", {{"kestrunToken", tokens[i]}, {"account", fmt::format("0xacc{}", i)}});
        ASSERT_EQ(answer.value("ok", false), true) << answer;
        EXPECT_EQ(answer["value"]["restarted"], true) << i;
    }
    for (size_t i = 5; i <= 7; ++i) {  // fresh tokens of the same account: written, no restart
        const auto answer = invoke("switch_gateway_account", {{"kestrunToken", tokens[i]}, {"account", "0xacc4"}});
        ASSERT_EQ(answer.value("ok", false), true) << answer;
        EXPECT_EQ(answer["value"]["restarted"], false) << i;
    }
    // The gateway of the last run ends by itself (within the look after its launch, as a
    // rule, which then copies its whole log into the debug log).
    // The last restart's gateway answers (those between were replaced before they listened).
    const auto ready_count = [&] {
        const auto events = events_text();
        size_t count = 0;
        for (auto at = events.find(R"("state":"ready")"); at != std::string::npos; at = events.find(R"("state":"ready")", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(wait_for([&] { return ready_count() == 2; })) << events_text();
    ::kill(records("listen").back().value("pid", 0), SIGKILL);
    ASSERT_TRUE(wait_for([&] { return events_text().find(R"("state":"exited")") != std::string::npos; }))
        << events_text();
    // The gateway's own log, and its channel logs, quote every token it was handed.
    const auto printed = print_up_to(7);
    write_text(home() / ".drumvale/logs/drumvale.log", printed);
    write_text(root / "scenario.json", json({{"CLI_STDOUT_CHANNELS_LOGS", printed}}).dump());
    const auto gateway_logs = invoke("read_drumvale_logs");
    const auto channel_logs = invoke("get_gateway_logs");
    ASSERT_EQ(gateway_logs.value("ok", false), true) << gateway_logs;
    ASSERT_EQ(channel_logs.value("ok", false), true) << channel_logs;
    EXPECT_NE(channel_logs.dump().find("[gateway] service token seen: ********"), std::string::npos) << channel_logs;

    const auto events = events_text();
    EXPECT_NE(events.find("[gateway] service token seen: ********"), std::string::npos) << events;
    for (size_t i = 0; i <= 4; ++i) ASSERT_NE(slurp(gateway_log_path()).find(tokens[i]), std::string::npos) << i;
    auto places = what_the_panel_wrote();
    places.emplace_back("the answer of read_drumvale_logs", gateway_logs.dump());
    places.emplace_back("the answer of get_gateway_logs", channel_logs.dump());
    expect_no_piece(places, tokens);
}

// The gateway, started by the panel, prints its token and a channel's in every shape it
// might once it listens: raw, wrapped over two lines (across the last ten lines the look
// after the launch copies), split by a prefix, interleaved with its standard error, as JSON
// "\u00XX" escapes, in Base64 and in `Basic` credentials. Neither the debug log, nor any
// event, nor the answer of read_drumvale_logs holds eight characters of either (or of
// their Base64); the values of members only named like credentials stay readable.
class SecretShapes : public testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto t = gateway_timings();
        t.spawn_check_delay = 1500ms;  // node needs a moment to start and print
        t.spawn_check_probe = 300ms;
        set_gateway_timings(t);
        setenv("FAKE_GW_RECORD", record().c_str(), 1);
        setenv("FAKE_GW_SCENARIO_FILE", (root / "scenario.json").c_str(), 1);
        setenv("PATH", "/usr/bin:/bin", 1);
    }
    void TearDown() override {
        stop_gateway_processes(nullptr);
        unsetenv("FAKE_GW_RECORD");
        unsetenv("FAKE_GW_SCENARIO_FILE");
        GatewayTest::TearDown();
    }
};

// `text` with every JSON "\u00XX" escape in it.
std::string json_escaped(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    return out;
}

TEST_F(SecretShapes, NoPieceOfASecretInAnyShapeReachesALogAnEventOrAnAnswer) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    const auto token = fresh_token();
    const auto bot = fresh_token();
    write_text(home() / ".drumvale/drumvale.json",
               json({{"gateway", {{"auth", {{"token", token}}}}},
                     {"channels",
                      {{"telegram",
                        {{"botToken", bot}, {"tokenizer", "cl100k_base_v2"}, {"secretary", "Margaret Lindqvist"}}}}}})
                   .dump(2));
    // The last ten lines are from "wrapped"'s second line on: its first is just above them.
    const std::vector<std::pair<std::string, std::string>> printed = {
        {"out", "[gateway] tokenizer cl100k_base_v2, secretary Margaret Lindqvist\n"},
        {"out", "[gateway] raw " + token + "\n"},
        {"out", "[gateway] wrapped " + token.substr(0, 20) + "\n"},
        {"out", token.substr(20) + "\n"},
        {"out", "[gateway] key " + token.substr(0, 5) + "\n"},
        {"err", "[stderr] warning: disk slow\n"},
        {"out", "[gateway] " + token.substr(5) + "\n"},
        {"out", "[gateway] auth " + bot.substr(0, 30) + "\n"},
        {"out", "[gateway] " + bot.substr(30) + " refused\n"},
        {"out", R"({"auth":{"token":")" + json_escaped(token) + "\"}}\n"},
        {"out", "[gateway] b64 " + encode_base64(token) + "\n"},
        {"out", "[gateway] Authorization: Basic " + encode_base64("admin:" + bot) + "\n"},
        {"err", "[stderr] done\n"},
    };
    json steps = json::array();
    std::string log_text;
    for (const auto& [stream, text] : printed) {
        steps.push_back({stream, text});
        log_text += text;
    }
    write_text(root / "scenario.json", json({{"GATEWAY_PRINT", steps.dump()}}).dump());
    write_text(home() / ".drumvale/logs/drumvale.log", log_text);

    auto events = std::make_shared<RecordingEmitter>();
    const App app{events};
    const auto started = gateway::start_gateway(app, std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (debug_log_text().find("[Spawn] Port 18789") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << debug_log_text();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(debug_log_text().find("[stderr] done"), std::string::npos) << "printed after the look";
    stop_gateway_processes(&app);
    const auto answer = read_drumvale_logs(20);
    ASSERT_TRUE(answer) << answer.error();

    std::string sent;
    for (const auto& [name, payload] : events->texts()) sent += payload + "\n";
    const auto debug_log = debug_log_text();
    EXPECT_NE(debug_log.find("[Spawn] Gateway log (last 10 lines)"), std::string::npos) << debug_log;
    EXPECT_NE(sent.find("tokenizer cl100k_base_v2, secretary Margaret Lindqvist"), std::string::npos) << sent;
    EXPECT_NE(answer->find("tokenizer cl100k_base_v2, secretary Margaret Lindqvist"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("[gateway] ******** refused"), std::string::npos) << *answer;
    // The Base64 characters the secrets alone decide: all of the token's, the bot token's
    // after the 6 bytes of "admin:".
    const std::vector<std::string> secrets = {token, bot, encode_base64(token).substr(0, 48),
                                              encode_base64("admin:" + bot).substr(8, 48)};
    expect_no_piece({{"the debug log", debug_log}, {"the events", sent}, {"the answer of read_drumvale_logs", *answer}},
                    secrets);
}

}  // namespace
}  // namespace kestrun::gateway

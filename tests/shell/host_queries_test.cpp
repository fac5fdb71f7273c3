/*
 * Checks the small host commands in two ways: the URL filter and the host name fallback as plain
 * functions, then the registered commands through a dispatcher on the application's own table. The
 * URL tests pass in their own opener, so they see exactly what would be handed on and start
 * nothing on the machine.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "shell/dispatcher.h"
#include "shell/host_queries.h"
#include "support/test_env.h"

namespace kestrun::shell {
namespace {

TEST(OpenUrl, OnlyHttpHttpsAndMailtoReachTheOpenerUnchanged) {
    struct Case {
        std::string url;
        bool opened;
    } cases[] = {
        {"https://kestrun.ai/points", true},
        {"HTTP://EXAMPLE.COM/Path", true},
        {"mailto:", true},
        {"MailTo:someone@example.com", true},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://example.com", false},
        {"", false},
        {"https:/one-slash", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> handed;
        // Stands in for the system opener and records each URL, so a blocked one can be shown
        // never to have reached it.
        auto r = open_url(c.url, [&](const std::string& u) -> Status {
            handed.push_back(u);
            return {};
        });
        EXPECT_EQ(r.has_value(), c.opened) << c.url;
        if (c.opened) {
            EXPECT_EQ(handed, std::vector<std::string>{c.url}) << "the URL as written, not lower-cased";
        } else {
            EXPECT_TRUE(handed.empty());
            EXPECT_EQ(r.error(), "Blocked URL scheme: only http/https/mailto allowed");
        }
    }
    const std::string blocked_urls[] = {"https://x/\nrm", std::string("https://x/\0y", 12), "https://x/\ty", "https://x/\x7f",
                                        "mailto:a@b\r\nBcc: c"};
    for (const auto& url : blocked_urls) {
        bool handed = false;
        auto blocked = open_url(url, [&](const std::string&) -> Status {
            handed = true;
            return {};
        });
        ASSERT_FALSE(blocked) << url;
        EXPECT_EQ(blocked.error(), "Blocked URL: control characters are not allowed");
        EXPECT_FALSE(handed);
    }
    // An error from the opener comes back with its text unchanged.
    auto refused = open_url("https://x", [](const std::string&) -> Status { return fail("no handler for https"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no handler for https");
}

TEST(HostName, FallsBackToDesktopAndThePid) {
    EXPECT_EQ(hostname_or_fallback(std::nullopt, 4242), "desktop-4242");
    EXPECT_EQ(hostname_or_fallback("studio", 4242), "studio");
}

class HostQueriesTest : public testing::ScratchEnv {};

TEST_F(HostQueriesTest, CommandsAnswerThroughTheTable) {
    Dispatcher dispatcher(command_table());
    // Dispatches one call and blocks for its reply. The callback refers to the local promise, so
    // the function must not return before `get` has the answer.
    auto run = [&](std::string name, json args = json::object()) {
        std::promise<std::pair<bool, std::string>> done;
        Call c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.reply = ReplyChannel([&](bool ok, std::string t) { done.set_value({ok, t}); });
        dispatcher.dispatch(std::move(c));
        return done.get_future().get();
    };
    EXPECT_EQ(run("test_invoke"), std::make_pair(true, std::string("\"Invoke is working!\"")));
    EXPECT_EQ(run("get_home_dir"), std::make_pair(true, json(home().string()).dump()));
    auto [ok, host] = run("get_hostname");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(json::parse(host).get<std::string>().empty());
    // A refused scheme is used on purpose: this path has the real opener behind it.
    EXPECT_EQ(run("open_url", {{"url", "file:///etc/passwd"}}),
              std::make_pair(false, json("Blocked URL scheme: only http/https/mailto allowed").dump()));
}

}  // namespace
}  // namespace kestrun::shell

// The browser mode's address: the port a plain --serve-ui start takes (kept from the last
// one, the command line's own address winning), and a kept port another program holds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <future>
#include <thread>

#include "app/commands.h"
#include "host/app_context.h"
#include "host/loopback_server.h"
#include "host/panel_state.h"
#include "support/http_test_client.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;

class PanelStateTest : public testing::ScratchEnv {};

TEST_F(PanelStateTest, ThePortTakenIsTheKeptOneUnlessTheCommandLineNamesOne) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> kept;
        bool serves;
        int port;
        bool port_kept;
        bool keep_port;  // only a start without an address keeps its port for the next
        std::optional<int> earlier_run = std::nullopt;  // the port a run before under the watchdog served on
    } cases[] = {
        {{"--serve-ui"}, 43127, true, 43127, true, true},
        {{"--serve-ui"}, std::nullopt, true, 0, false, true},
        {{"--serve-ui=127.0.0.1:5000"}, 43127, true, 5000, false, false},
        {{"--serve-ui=localhost:0"}, 43127, true, 0, false, false},
        {{"--serve-ui=127.0.0.1:5000", "--serve-ui"}, 43127, true, 43127, true, true},  // the last counts
        {{"--serve-ui", "--serve-ui=127.0.0.1:5000"}, 43127, true, 5000, false, false},
        {{"other"}, 43127, false, 0, false, false},
        // A crash restart: the port the run before took where the command line leaves it free.
        {{"--serve-ui=localhost:0"}, 43127, true, 45001, true, false, 45001},
        {{"--serve-ui"}, std::nullopt, true, 45001, true, true, 45001},
        {{"--serve-ui"}, 43127, true, 43127, true, true, 45001},
        {{"--serve-ui=127.0.0.1:5000"}, std::nullopt, true, 5000, false, false, 45001},
        {{"other"}, std::nullopt, false, 0, false, false, 45001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " earlier run " + std::to_string(c.earlier_run.value_or(0)));
        auto chosen = serve_ui_options(c.args, c.kept, c.earlier_run);
        ASSERT_TRUE(chosen) << chosen.error();
        ASSERT_EQ(chosen->has_value(), c.serves);
        if (!c.serves) continue;
        EXPECT_EQ((*chosen)->host, "127.0.0.1");
        EXPECT_EQ((*chosen)->port, c.port);
        EXPECT_EQ((*chosen)->port_kept, c.port_kept);
        EXPECT_EQ((*chosen)->keep_port, c.keep_port);
    }
    EXPECT_FALSE(serve_ui_options({"--serve-ui=0.0.0.0:80"}, 43127));
}

// The panel's folder follows the user's data folder, private; the kept port survives a
// restart of the panel and a record that is no port is none.
TEST_F(PanelStateTest, TheKeptPortLivesInThePanelsOwnFolder) {
    auto dir = panel_state_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, data_home() / "kestrun-panel");
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(kept_serve_port(*dir), std::nullopt);
    keep_serve_port(*dir, 43127);
    EXPECT_EQ(kept_serve_port(*dir), 43127);
    for (const char* text : {"", "0", "70000", "port", "-1"}) {
        testing::write_text(*dir / "serve-ui-port", text);
        EXPECT_EQ(kept_serve_port(*dir), std::nullopt) << text;
    }
}

// A listening socket on a free loopback port, held by this process ("another program").
struct HeldPort {
    int fd = -1;
    int port = 0;
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

// Held by another program, the kept port gives way to a free one, and the panel says so;
// a port the command line named is never given up that way.
TEST_F(PanelStateTest, AKeptPortHeldByAnotherProgramIsSaidAndAFreeOneServes) {
    auto built = build_app_context(embedded_frontend());
    ASSERT_TRUE(built) << built.error();
    built->commands = command_table;
    HeldPort held;
    ASSERT_GT(held.port, 0);

    LoopbackOptions options;
    options.port = held.port;
    options.port_kept = true;
    std::vector<std::string> said;
    options.say = [&](const std::string& line) { said.push_back(line); };
    std::promise<void> ready;
    options.on_ready = [&](const std::string&) { ready.set_value(); };
    LoopbackServer server(*built, options);
    std::thread serving([&] { server.run(); });
    ready.get_future().wait();
    EXPECT_NE(server.port(), held.port);
    EXPECT_GT(server.port(), 0);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind(fmt::format("[Panel] The page's port {}, kept from the last start, is held by another "
                                        "program; serving on a new port, kept from now on.",
                                        held.port),
                            0),
              0u)
        << said[0];
    auto client = testing::http_test_client(server.port());
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    server.stop(0);
    serving.join();

    LoopbackOptions named;
    named.port = held.port;
    named.say = options.say;
    named.on_ready = [](const std::string&) {};
    LoopbackServer refused(*built, named);
    EXPECT_EQ(refused.run(), 1);
    EXPECT_EQ(said.size(), 1u);
}

// The watchdog's key is the page's key; a text of another form is not taken.
TEST_F(PanelStateTest, AHandedDownKeyOfOurFormIsTheServersKey) {
    auto built = build_app_context(embedded_frontend());
    ASSERT_TRUE(built) << built.error();
    built->commands = command_table;
    const std::string handed(64, 'a');
    LoopbackOptions options;
    options.key = handed;
    EXPECT_EQ(LoopbackServer(*built, options).key(), handed);
    for (const std::string& other : {std::string(63, 'a'), std::string(64, 'A'), std::string("short")}) {
        options.key = other;
        const auto key = LoopbackServer(*built, options).key();
        EXPECT_NE(key, other);
        EXPECT_EQ(key.size(), 64u);
    }
}

}  // namespace
}  // namespace kestrun::host

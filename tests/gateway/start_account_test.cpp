// A start that finds this panel's gateway running adopts it only while it works for the
// account the gateway's files name: one started with another service token than the files
// hold now (an account switch whose restart never came: the panel was killed between the
// write and the restart) is replaced, and the new one works as the files say.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/service_token.h"
#include "gateway/account_token.h"
#include "gateway/probes.h"
#include "gateway/start.h"
#include "gateway/stop.h"
#include "gateway/tracked_gateway.h"
#include "gateway_fixture.h"

namespace kestrun::gateway {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using namespace std::chrono_literals;

constexpr const char* kTokenA = "tok-account-a-31f0";
constexpr const char* kTokenB = "tok-account-b-8c2e";
constexpr const char* kTokenBFresh = "tok-account-b-fresh-55d1";
constexpr const char* kAccountB = "0xb0b0";

class StartAccountTest : public testing::NativeGatewayTest {
protected:
    std::string jwt_in_files() const {
        return json::parse(slurp(home() / ".drumvale" / "drumvale.json"))["channels"]["kestrun"].value("jwt", "");
    }

    // A start as a new panel's page asks for it (the token it passes, or none), and what it
    // logged.
    std::string start_and_log(const std::optional<std::string>& token) {
        const auto before = debug_log_text().size();
        auto started = gateway::start_gateway(app, false, token);
        EXPECT_TRUE(started) << started.error();
        return debug_log_text().substr(before);
    }
};

TEST_F(StartAccountTest, AGatewayStartedForAnotherAccountThanTheFilesNameIsReplaced) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    ASSERT_TRUE(gateway::start_gateway(app, false, std::string(kTokenA)));
    const auto for_a = answering_gateway();
    ASSERT_TRUE(for_a) << debug_log_text();
    EXPECT_EQ(slurp(tracked_gateway_path()).find(kTokenA), std::string::npos) << "the record holds the token";

    // The switch to B wrote the files; the panel was killed before its restart.
    ASSERT_TRUE(config::follow_service_token(std::string(kTokenB)));
    ASSERT_EQ(jwt_in_files(), kTokenB);

    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>(kTokenB)}) {
        SCOPED_TRACE(token ? "a start with B's token" : "a start without a token");
        if (token) {  // back to the crashed state: a gateway for A, files for B
            ASSERT_TRUE(config::follow_service_token(std::string(kTokenA)));
            ASSERT_TRUE(restart_gateway(app, std::nullopt));
            ASSERT_TRUE(answering_gateway());
            ASSERT_TRUE(config::follow_service_token(std::string(kTokenB)));
        }
        const pid_t stale = live_tracked_gateway()->run.pid;
        const auto log = start_and_log(token);
        EXPECT_NE(log.find(fmt::format("[Gateway] Gateway process {} was started with another service token than the "
                                       "configuration holds; replacing it",
                                       stale)),
                  std::string::npos)
            << log;
        EXPECT_TRUE(testing::wait_dead(stale));
        const auto for_b = answering_gateway();
        ASSERT_TRUE(for_b) << debug_log_text();
        EXPECT_NE(*for_b, stale);
        EXPECT_EQ(jwt_in_files(), kTokenB);

        // That one works for B: the next start keeps it.
        const auto kept = start_and_log(token);
        EXPECT_NE(kept.find(fmt::format("[Gateway] Gateway process {} is already running", *for_b)), std::string::npos)
            << kept;
    }
}

// A fresh token of the account the gateway works for (a sign-in after a reload) is written
// without a restart; a later start keeps that gateway. A record of an older panel, which
// names no token, is adopted as before.
TEST_F(StartAccountTest, AFreshTokenOfTheSameAccountAndAnOlderRecordKeepTheGateway) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    ASSERT_TRUE(gateway::start_gateway(app, false, std::string(kTokenB)));
    const auto gateway = answering_gateway();
    ASSERT_TRUE(gateway) << debug_log_text();
    ASSERT_TRUE(follow_account_in_gateway(app, std::string(kTokenB), std::string(kAccountB)));
    auto fresh = follow_account_in_gateway(app, std::string(kTokenBFresh), std::string(kAccountB));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(fresh->changed);
    EXPECT_FALSE(fresh->restarted);
    EXPECT_NE(start_and_log(std::nullopt).find(fmt::format("[Gateway] Gateway process {} is already running", *gateway)),
              std::string::npos);

    auto older = json::parse(slurp(tracked_gateway_path()));
    older.erase("service_token");
    testing::write_text(tracked_gateway_path(), older.dump());
    ASSERT_TRUE(config::follow_service_token(std::string(kTokenA)));
    EXPECT_NE(start_and_log(std::nullopt).find(fmt::format("[Gateway] Gateway process {} is already running", *gateway)),
              std::string::npos);
    EXPECT_TRUE(testing::process_alive(*gateway));
}

}  // namespace
}  // namespace kestrun::gateway

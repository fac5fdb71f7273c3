#pragma once
// The chat commands' tests: the fake gateway answering from a scenario file, the events
// the commands send recorded, and every chat limit beyond any test (a test that looks at
// one of them shortens it itself).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway_fixture.h"
#include "shell/events.h"
#include "support/recording_emitter.h"

namespace kestrun::testing {

class ChatFixture : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto t = gateway::gateway_timings();
        t.chat_retry_pause = 10ms;
        t.stream_idle = 30s;
        t.stream_headers = 30s;
        gateway::set_gateway_timings(t);
        emitter = std::make_shared<RecordingEmitter>();
        app.events = emitter;
    }
    fs::path scenario() const { return root / "scenario.json"; }
    // The fake gateway with these switches, reading the scenario file.
    FakeGateway gateway(std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("FAKE_GW_SCENARIO_FILE", scenario().string());
        auto started = start_gateway(0, std::move(env));
        EXPECT_TRUE(started);
        return std::move(*started);
    }
    std::shared_ptr<RecordingEmitter> emitter;
    App app;
};

}  // namespace kestrun::testing

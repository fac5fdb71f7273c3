/*
 * Tests the JSON form of the two progress records and their delivery as named events. A record is
 * serialised and handed to the app's emitter, and the recording emitter gives back pairs of event
 * name and text in the order sent.
 */
#include <gtest/gtest.h>

#include "install/progress.h"
#include "support/recording_emitter.h"

namespace kestrun::install {
namespace {

TEST(Progress, RecordsSerialiseWithTheirMemberOrderAndAnExplicitNullError) {
    // Comparing raw text catches a changed member order, and an absent error has to appear as null
    // instead of being left out.
    EXPECT_EQ(StepProgress({"drumvale", 10, "Copying Drumvale...", false, std::nullopt}).to_json().dump(),
              R"({"step":"drumvale","progress":10,"message":"Copying Drumvale...","completed":false,"error":null})");
    EXPECT_EQ(StepProgress({"dependencies", 0, "npm failed", true, "exit code: 1"}).to_json().dump(),
              R"({"step":"dependencies","progress":0,"message":"npm failed","completed":true,"error":"exit code: 1"})");
    EXPECT_EQ(InstallProgress({"nodejs", 100, "done", std::nullopt}).to_json().dump(),
              R"({"step":"nodejs","progress":100,"message":"done","error":null})");
    // 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit type would
    // print it as -1.
    EXPECT_EQ(InstallProgress({"installing", 4294967295u, "x", "boom"}).to_json().dump(),
              R"({"step":"installing","progress":4294967295,"message":"x","error":"boom"})");
}

TEST(Progress, EmitSendsTheNamedEventsInOrderAndKeepsTheOrderOnTheWire) {
    auto events = std::make_shared<RecordingEmitter>();
    App app{events};
    emit_install_step(app, "drumvale", 10, "Copying Drumvale...", false);
    emit_progress(app, kSetupProgressEvent, StepProgress{"config", 70, "Configuring", false, std::nullopt});
    emit_progress(app, kQemuInstallProgressEvent, StepProgress{"qemu", 5, "Downloading", false, std::nullopt});
    // This record travels under the same event name as the install step above but has no completed
    // member, so a listener has to accept both shapes.
    emit_progress(app, kInstallProgressEvent, InstallProgress{"channels", 50, "Saving", std::nullopt});

    auto texts = events->texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0].first, "install-progress");
    EXPECT_EQ(texts[0].second,
              R"({"step":"drumvale","progress":10,"message":"Copying Drumvale...","completed":false,"error":null})");
    EXPECT_EQ(texts[1].first, "setup-progress");
    EXPECT_EQ(texts[2].first, "qemu-install-progress");
    EXPECT_EQ(texts[3].first, "install-progress");
    EXPECT_EQ(texts[3].second, R"({"step":"channels","progress":50,"message":"Saving","error":null})");
}

TEST(Progress, AStepEmittedWithoutAnyListenerIsDroppedNotKept) {
    App app;  // no emitter at all
    // The emitter pointer is null here, so emitting has to return without using it.
    emit_install_step(app, "node", 5, "Starting", false);
    EXPECT_EQ(app.events, nullptr);

    auto events = std::make_shared<RecordingEmitter>();
    app.events = events;
    emit_install_step(app, "node", 100, "Done", true);
    // A count of one shows that the earlier "Starting" step was not queued and replayed once an
    // emitter was attached.
    ASSERT_EQ(events->texts().size(), 1u);
    EXPECT_EQ(events->texts()[0].second,
              R"({"step":"node","progress":100,"message":"Done","completed":true,"error":null})");
}

}  // namespace
}  // namespace kestrun::install

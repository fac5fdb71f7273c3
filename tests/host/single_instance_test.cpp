#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "host/panel_instance.h"
#include "host/single_instance.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

using namespace std::chrono_literals;

// What a later start (another process) got.
struct Later {
    int role = -1;  // SingleInstance::Role, 100 when acquire failed
    json running;   // the holder's answer: pid, window, address
    int silent_pid = 0;  // Unanswered: the PID the holder recorded
};

class SingleInstanceTest : public testing::ScratchEnv {
protected:
    SingleInstanceOptions options() {
        SingleInstanceOptions o;
        o.identifier = "com.example.test";
        o.runtime_dir = root / "run";
        o.connect_attempts = 5;
        o.retry_wait = 20ms;
        std::filesystem::create_directories(o.runtime_dir);
        return o;
    }
    // Runs `acquire` in a child process, as a later start does.
    Later later_start(const SingleInstanceOptions& o, const HandOver& self) {
        const auto file = root / "later.json";
        std::filesystem::remove(file);
        pid_t pid = fork();
        if (pid == 0) {
            auto acquired = SingleInstance::acquire(o, self);
            json out = {{"role", acquired ? static_cast<int>(acquired->role) : 100}};
            if (acquired && acquired->role == SingleInstance::Role::Unanswered) out["silent"] = acquired->running.pid;
            if (acquired && acquired->role == SingleInstance::Role::HandedOver)
                out["running"] = {{"pid", acquired->running.pid},
                                  {"window", acquired->running.window},
                                  {"address", acquired->running.address}};
            std::ofstream(file) << out.dump();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const auto out = json::parse(testing::slurp(file));
        return Later{out["role"].get<int>(), out.value("running", json()), out.value("silent", 0)};
    }
    static int role(SingleInstance::Role r) { return static_cast<int>(r); }
};

TEST_F(SingleInstanceTest, ALaterProcessHandsItsArgumentsToTheFirstAndReadsWhatItIs) {
    auto o = options();
    auto first = SingleInstance::acquire(o, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->role, SingleInstance::Role::First);
    std::promise<HandOver> received;
    first->instance->serve([&](HandOver h) {
        received.set_value(std::move(h));
        return RunningPanel{4321, false, "http://127.0.0.1:5555/"};
    });

    const auto later = later_start(o, {"/some/dir", {"--run", "extra"}});
    EXPECT_EQ(later.role, role(SingleInstance::Role::HandedOver));
    EXPECT_EQ(later.running, json({{"pid", 4321}, {"window", false}, {"address", "http://127.0.0.1:5555/"}}));
    auto hand_over = received.get_future().get();
    EXPECT_EQ(hand_over.cwd, "/some/dir");
    EXPECT_EQ(hand_over.args, (std::vector<std::string>{"--run", "extra"}));
    EXPECT_EQ(first->instance->socket_path(), o.runtime_dir / "kestrun-panel-com.example.test" / "instance.sock");
}

// The holder's answer as a later start reads it: a panel of an older build answers "ok"
// (it had a window); a line that is no answer is not taken for one.
TEST_F(SingleInstanceTest, TheHoldersAnswerIsReadOrRefused) {
    struct Case {
        std::string answer;
        int role;
        json running;
    } cases[] = {
        {"ok", role(SingleInstance::Role::HandedOver), {{"pid", 0}, {"window", true}, {"address", ""}}},
        {R"({"pid":7,"window":true})", role(SingleInstance::Role::HandedOver),
         {{"pid", 7}, {"window", true}, {"address", ""}}},
        {R"({"pid":8,"window":false})", role(SingleInstance::Role::HandedOver),
         {{"pid", 8}, {"window", false}, {"address", ""}}},
        {"not an answer", role(SingleInstance::Role::Unanswered), json()},
    };
    auto o = options();
    auto dir = private_runtime_dir(o.runtime_dir, o.identifier);
    ASSERT_TRUE(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto lock = platform::InstanceLock::open(*dir);
        ASSERT_TRUE(lock && (*lock)->try_take() && (*lock)->listen());
        (*lock)->serve([&](const std::string&, const auto& answer) { answer(c.answer); }, 2000ms);
        const auto later = later_start(o, {});
        EXPECT_EQ(later.role, c.role);
        EXPECT_EQ(later.running, c.running);
    }
}

// A process holds the lock but answers nothing (a panel that hangs): the later start does
// not run beside it. Once the holder ends, even while the later start is still asking, the
// lock is the later start's.
TEST_F(SingleInstanceTest, AHeldLockWithoutAnAnswerIsNoLicenceToRun) {
    auto o = options();
    auto dir = private_runtime_dir(o.runtime_dir, o.identifier);
    ASSERT_TRUE(dir);
    const auto lock_file = *dir / "instance.lock";
    int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(later_start(o, {}).role, role(SingleInstance::Role::Unanswered));
    close(fd);

    // A holder of its own (a forked later start would share this process's lock).
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int own = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (own < 0 || flock(own, LOCK_EX | LOCK_NB) != 0) _exit(1);
        (void)!write(held[1], "x", 1);
        std::this_thread::sleep_for(300ms);
        _exit(0);
    }
    close(held[1]);
    char byte = 0;
    ASSERT_EQ(read(held[0], &byte, 1), 1) << "the holder took no lock";
    close(held[0]);
    o.connect_attempts = 200;
    EXPECT_EQ(later_start(o, {}).role, role(SingleInstance::Role::First));
    waitpid(holder, nullptr, 0);
}

// The holder listens but takes no connection (a panel stopped with SIGSTOP): its queue
// fills, and a blocking connect would wait for ever. A later start asks within the ask
// limit, connecting included, and names the holder by the PID it recorded.
TEST_F(SingleInstanceTest, AHolderThatTakesNoConnectionHoldsNoStartLonger) {
    auto o = options();
    o.connect_attempts = 1000;
    o.ask_limit = 400ms;
    auto first = SingleInstance::acquire(o, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->role, SingleInstance::Role::First);  // listening, never serving
    // Fill the holder's queue, as the starts before would have.
    std::vector<int> queued;
    // A long scratch path is reached through the folder's descriptor, as the lock does.
    const int dir_fd = open(first->instance->socket_path().parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (int i = 0; i < 32; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = "/proc/self/fd/" + std::to_string(dir_fd) + "/instance.sock";
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    close(dir_fd);
    for (int round = 0; round < 2; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const auto later = later_start(o, {});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(later.role, role(SingleInstance::Role::Unanswered));
        EXPECT_EQ(later.silent_pid, getpid());
        EXPECT_LT(took, 3s);
        if (round == 0) {
            for (int fd : queued) close(fd);  // an empty queue: the connect succeeds, no answer comes
            queued.clear();
        }
    }
}

TEST_F(SingleInstanceTest, WhatALaterStartPrints) {
    EXPECT_EQ(unanswered_panel_text(1234),
              "[Panel] A panel already runs for this user (PID 1234) but does not answer (it may hang: end that "
              "process, then start again); this start ends");
    EXPECT_EQ(another_panel_text(RunningPanel{1234, true, ""}),
              "[Panel] A panel already runs for this user (PID 1234), in its window, brought to the front; "
              "this start ends");
    EXPECT_EQ(another_panel_text(RunningPanel{1234, false, "http://127.0.0.1:5555/"}),
              "[Panel] A panel already runs for this user (PID 1234), serving its page at http://127.0.0.1:5555/ "
              "(open the address with the key it printed when it started); this start ends");
    EXPECT_EQ(another_panel_text(RunningPanel{0, false, ""}),
              "[Panel] A panel already runs for this user, serving its page (open the address with the key it "
              "printed when it started); this start ends");
}

}  // namespace
}  // namespace kestrun::host

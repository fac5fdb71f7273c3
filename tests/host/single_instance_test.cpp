#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <future>

#include "host/single_instance.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

class SingleInstanceTest : public testing::ScratchEnv {
protected:
    SingleInstanceOptions options() {
        SingleInstanceOptions o;
        o.identifier = "com.example.test";
        o.runtime_dir = root / "run";
        o.connect_attempts = 5;
        o.retry_wait = std::chrono::milliseconds(20);
        std::filesystem::create_directories(o.runtime_dir);
        return o;
    }
    // Runs `acquire` in a child process; its exit code is the role it got.
    int role_in_child(const SingleInstanceOptions& o, const HandOver& self) {
        pid_t pid = fork();
        if (pid == 0) {
            SingleInstance::Role role = SingleInstance::Role::First;
            auto instance = SingleInstance::acquire(o, self, role);
            _exit(!instance ? 100 : static_cast<int>(role));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(SingleInstanceTest, ALaterProcessHandsItsArgumentsToTheFirst) {
    auto o = options();
    SingleInstance::Role role = SingleInstance::Role::Second;
    auto first = SingleInstance::acquire(o, {}, role);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(role, SingleInstance::Role::First);
    std::promise<HandOver> received;
    (*first)->serve([&](HandOver h) { received.set_value(std::move(h)); });

    EXPECT_EQ(role_in_child(o, {"/some/dir", {"--run", "extra"}}), static_cast<int>(SingleInstance::Role::HandedOver));
    auto hand_over = received.get_future().get();
    EXPECT_EQ(hand_over.cwd, "/some/dir");
    EXPECT_EQ(hand_over.args, (std::vector<std::string>{"--run", "extra"}));
    EXPECT_EQ((*first)->socket_path(), o.runtime_dir / "kestrun-panel-com.example.test" / "instance.sock");
}

TEST_F(SingleInstanceTest, AHeldLockWithoutAnAnsweringSocketRunsAsASecondPanel) {
    auto o = options();
    auto dir = private_runtime_dir(o.runtime_dir, o.identifier);
    ASSERT_TRUE(dir);
    int fd = open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(role_in_child(o, {}), static_cast<int>(SingleInstance::Role::Second));
    close(fd);
    // Once the lock is free the next start is the first panel again.
    EXPECT_EQ(role_in_child(o, {}), static_cast<int>(SingleInstance::Role::First));
}

}  // namespace
}  // namespace kestrun::host

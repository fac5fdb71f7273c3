// The credential thread of credential_store.h, the same on every system.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/credential_store.h"

namespace kestrun::platform::detail {

namespace {

// Runs queued calls one at a time, in the order they were posted, on a single detached thread.
// mutex_ guards calls_, the only state the posters and the thread share.
class CredentialThread {
public:
    static CredentialThread& shared() {
        static auto* thread = new CredentialThread();  // never destroyed: a call may outlive main
        return *thread;
    }

    void post(std::function<void()> call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        wake_.notify_one();
    }

private:
    CredentialThread() {
        // The members are constructed before this body runs, so the new thread may lock mutex_ at
        // once.
        std::thread([this] { run(); }).detach();
    }
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wake-ups and a notify sent while the thread was
                // busy with a call: a non-empty queue is never slept on.
                wake_.wait(lock, [this] { return !calls_.empty(); });
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            // Runs with the mutex released, so a call that blocks for long does not hold up
            // post(). An exception leaving it would end the process.
            call();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> calls_;
};

}  // namespace

void post_credential_call(std::function<void()> call) { CredentialThread::shared().post(std::move(call)); }

std::string credential_store_late(std::string_view late, std::chrono::milliseconds bound) {
    return fmt::format("{}the credential store did not answer within {} ms", late, bound.count());
}

}  // namespace kestrun::platform::detail

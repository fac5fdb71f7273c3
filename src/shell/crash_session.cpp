#include "shell/crash_session.h"

#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/credential_store.h"
#include "platform/paths.h"
#include "shell/settings.h"

namespace kestrun::shell {

namespace {

Result<platform::CredentialEntry> open_entry() {
    auto entry = platform::CredentialEntry::open(kCrashSessionService, kCrashSessionUser);
    if (!entry) return fail(fmt::format("Failed to create keyring entry: {}", entry.error()));
    return entry;
}

void delete_legacy_session_file() {
    auto dir = platform::user_temp_dir();
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove(*dir / kLegacySessionFile, ignored);
}

// The one thread the credential calls run on, one after another, so a call that outlives
// its command still lands before the next (a late save never overtakes a later clear).
// It lives as long as the process: a call may still be waiting on D-Bus when it ends.
class CredentialThread {
public:
    static CredentialThread& shared() {
        static auto* thread = new CredentialThread();  // never destroyed, see above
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
        std::thread([this] { run(); }).detach();
    }
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !calls_.empty(); });
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> calls_;
};

std::chrono::milliseconds bound_of(const CrashSessionCalls& calls) {
    if (calls.bound.count() > 0) return calls.bound;
    return settings::milliseconds("CREDENTIAL_CALL_TIMEOUT_MS", settings::IfZero::UseDefault);
}

// Runs `call` on the credential thread and waits for it at most the bound; past it, the
// answer is `late` followed by what happened.
template <class T>
Result<T> bounded(const CrashSessionCalls& calls, std::function<Result<T>()> call, std::string_view late) {
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    CredentialThread::shared().post([answer, call = std::move(call)] {
        try {
            answer->set_value(call());
        } catch (const std::exception& e) {
            answer->set_value(fail(e.what()));
        }
    });
    const auto bound = bound_of(calls);
    if (future.wait_for(bound) != std::future_status::ready) {
        return fail(fmt::format("{}the credential store did not answer within {} ms", late, bound.count()));
    }
    return future.get();
}

}  // namespace

CrashSessionStore credential_crash_session_store() {
    CrashSessionStore store;
    store.load = []() -> Result<std::optional<std::string>> {
        auto entry = TRY(open_entry());
        auto secret = entry.read();
        if (!secret) return fail(fmt::format("Failed to read from credential store: {}", secret.error()));
        return secret;
    };
    store.save = [](const std::string& data) -> Status {
        auto entry = TRY(open_entry());
        if (auto stored = entry.write(data); !stored) {
            return fail(fmt::format("Failed to save to credential store: {}", stored.error()));
        }
        return {};
    };
    store.clear = []() -> Status {
        auto entry = TRY(open_entry());
        if (auto removed = entry.remove(); !removed) {
            return fail(fmt::format("Failed to clear credential: {}", removed.error()));
        }
        return {};
    };
    return store;
}

Result<std::optional<std::string>> load_crash_session(const CrashSessionCalls& calls) {
    return bounded<std::optional<std::string>>(calls, calls.store.load, "Failed to read from credential store: ");
}

Status save_crash_session(const std::string& data, const CrashSessionCalls& calls) {
    delete_legacy_session_file();
    return bounded<void>(
        calls, [save = calls.store.save, data] { return save(data); }, "Failed to save to credential store: ");
}

Status clear_crash_session(const CrashSessionCalls& calls) {
    return bounded<void>(calls, calls.store.clear, "Failed to clear credential: ");
}

}  // namespace kestrun::shell

#pragma once
// The user's credential store: one secret per (service, user name) pair, kept by the
// Secret Service (gnome-keyring, KWallet...) through libsecret. Items carry the attributes
// "service" and "username", so `secret-tool lookup service S username U` finds them too.
// There is no file fallback: without a reachable Secret Service every call fails.
//
// Secrets pass through here as plain strings; callers must never log them.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

namespace detail {
// Queues `call` for the credential thread (below).
void post_credential_call(std::function<void()> call);
// "{late}the credential store did not answer within {bound} ms".
std::string credential_store_late(std::string_view late, std::chrono::milliseconds bound);
}  // namespace detail

// The store answers over D-Bus, which waits up to 25 seconds for a stuck keyring and
// without end for an unlock prompt nobody answers. So every call of the panel's goes
// through here: `call` runs on the process's one credential thread, after every call
// queued before it (a late save never overtakes a later delete), and the caller waits at
// most `bound` for it: never the window's thread, never a worker, for longer. Past the
// bound the answer is `late` followed by "the credential store did not answer within
// {bound} ms", and the call finishes on that thread unobserved. The thread lives as long
// as the process: a call may still wait on D-Bus when it ends.
template <class T>
Result<T> call_credential_store(std::function<Result<T>()> call, std::chrono::milliseconds bound,
                                std::string_view late = {}) {
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    detail::post_credential_call([answer, call = std::move(call)] {
        try {
            answer->set_value(call());
        } catch (const std::exception& e) {
            answer->set_value(fail(e.what()));
        }
    });
    if (future.wait_for(bound) != std::future_status::ready) return fail(detail::credential_store_late(late, bound));
    return future.get();
}

class CredentialEntry {
public:
    // Connects to the Secret Service for the entry `service`/`user`. Fails with the
    // store's text when no Secret Service answers or a name is empty.
    static Result<CredentialEntry> open(std::string service, std::string user);

    // The stored secret, or nothing when the store has no such entry.
    Result<std::optional<std::string>> read() const;

    // Stores the secret in the default collection, replacing a previous one.
    Status write(std::string_view secret) const;

    // Deletes the entry. True when something was deleted, false when there was none.
    Result<bool> remove() const;

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

private:
    struct Store;  // the connection to the store, shared by copies of the entry
    CredentialEntry(std::shared_ptr<Store> store, std::string service, std::string user)
        : store_(std::move(store)), service_(std::move(service)), user_(std::move(user)) {}

    std::shared_ptr<Store> store_;
    std::string service_;
    std::string user_;
};

}  // namespace kestrun::platform

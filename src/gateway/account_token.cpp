#include "gateway/account_token.h"

#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"

#include "config/service_token.h"
#include "gateway/port_holder.h"
#include "gateway/run_mode.h"
#include "gateway/sandbox_services.h"
#include "gateway/start.h"
#include "gateway/start_log.h"
#include "gateway/status_events.h"
#include "gateway/tracked_gateway.h"

namespace kestrun::gateway {

namespace {

// Whether a gateway that read the configuration before the change is running, in a
// run mode where the restart road restarts it.
bool running_gateway_to_restart() {
    const auto mode = read_run_mode().value_or(RunMode::Native);
    if (mode == RunMode::Sandbox) return sandbox_services()->vm_status().running;
    if (mode == RunMode::Container) return false;
    return native_gateway_runs();
}

// The account this panel last followed: unknown (nullopt) until the first follow; an
// empty text for none signed in. Written under the control lock and this mutex, so a
// reader need not wait for a start that holds the control lock.
struct FollowedAccount {
    std::mutex mutex;
    std::optional<std::string> address;
};

FollowedAccount& followed_account() {
    static FollowedAccount followed;
    return followed;
}

// Records `now` as the account followed; answers whether it was that one already.
bool note_followed_account(const std::string& now) {
    auto& followed = followed_account();
    std::lock_guard guard(followed.mutex);
    const bool same = followed.address == now;
    followed.address = now;
    return same;
}

}  // namespace

ordered_json AccountFollow::to_json() const {
    ordered_json out;
    out["changed"] = changed;
    out["restarted"] = restarted;
    return out;
}

Result<AccountFollow> follow_account_in_gateway(const App& app, const std::optional<std::string>& kestrun_token,
                                                const std::optional<std::string>& account) {
    TRY(config::take_service_token(kestrun_token));
    auto lock = lock_gateway_control();
    AccountFollow answer;
    const auto placed = TRY(config::follow_service_token(kestrun_token));
    answer.changed = placed.changed;
    const std::string now = kestrun_token ? ascii_lower(account.value_or("")) : std::string();
    // A token without a named account counts as another account's.
    const bool same_account = note_followed_account(now) && (!kestrun_token || !now.empty());
    // A fresh token of the account the running gateway works for is only written; its
    // record takes it, so that a later start does not take it for another account's.
    if (answer.changed && same_account) note_configured_token_for_tracked_gateway();
    if (answer.changed && !same_account && running_gateway_to_restart()) {
        start_log::info(app, kestrun_token ? "[Gateway] Restarting for the account signed in"
                                           : "[Gateway] Restarting without a service token (wallet closed)");
        TRY(restart_told_as_account_restart(app, [&] { return restart_gateway(app, kestrun_token); }));
        answer.restarted = true;
    }
    if (!placed.left_behind.empty()) {
        return fail(fmt::format("The gateway follows the account; a file was left as it was: {}", placed.left_behind));
    }
    return answer;
}

std::optional<std::string> followed_account_address() {
    auto& followed = followed_account();
    std::lock_guard guard(followed.mutex);
    if (!followed.address || followed.address->empty()) return std::nullopt;
    return followed.address;
}

}  // namespace kestrun::gateway

#include "gateway/account_token.h"

#include "base/ascii.h"

#include "config/service_token.h"
#include "gateway/port_holder.h"
#include "gateway/run_mode.h"
#include "gateway/sandbox_services.h"
#include "gateway/start.h"
#include "gateway/start_log.h"
#include "gateway/tracked_gateway.h"
#include "shell/secrets.h"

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
// empty text for none signed in. Read and written under the control lock.
std::optional<std::string>& followed_account() {
    static std::optional<std::string> account;
    return account;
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
    if (kestrun_token) register_secret(*kestrun_token);
    auto lock = lock_gateway_control();
    AccountFollow follow;
    follow.changed = TRY(config::follow_service_token(kestrun_token));
    const std::string now = kestrun_token ? ascii_lower(account.value_or("")) : std::string();
    // A token without a named account counts as another account's.
    const bool same_account = followed_account() == now && (!kestrun_token || !now.empty());
    followed_account() = now;
    // A fresh token of the account the running gateway works for is only written; its
    // record takes it, so that a later start does not take it for another account's.
    if (follow.changed && same_account) note_configured_token_for_tracked_gateway();
    if (!follow.changed || same_account || !running_gateway_to_restart()) return follow;
    start_log::info(app, kestrun_token ? "[Gateway] Restarting for the account signed in"
                                       : "[Gateway] Restarting without a service token (wallet closed)");
    TRY(restart_gateway(app, kestrun_token));
    follow.restarted = true;
    return follow;
}

}  // namespace kestrun::gateway

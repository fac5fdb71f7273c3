#pragma once
// The gateway follows the account signed in to the panel. At a sign-in of another account
// or at Close Wallet the interface hands over the new service token (or none); every file
// of the gateway that holds the token takes it, or loses it (config/service_token.h), and
// a running gateway of this panel that still works with the earlier token is restarted
// through the restart road, so it works as the account signed in or as none. The desired
// state stays "running" across that restart.
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::gateway {

// What following the account did: whether a file changed, and whether the gateway was
// restarted to take it.
struct AccountFollow {
    bool changed = false;
    bool restarted = false;
    ordered_json to_json() const;
};

// `account`: the address of the account signed in (none after Close Wallet). A token
// longer than kLongestSecretBytes (shell/secrets.h) is refused before anything changes:
// "The service token is too long ({} bytes; at most {})". Holds the
// control lock, so a start under way with the earlier token ends first. A running gateway
// is restarted only when a file changed and the account differs from the one this panel
// last followed (a fresh token of the same account, at a sign-in after a reload, is only
// written, as the token push writes it): on the host in the native run
// mode (this panel's launched gateway, or a gateway answering on its port), or the sandbox
// machine while it runs. The container mode's gateways are left running. Errors: the
// gateway configuration's when it could not be changed (then nothing changed, no restart:
// the gateway and its files stay on the earlier account together); the restart's; or,
// once the configuration changed and the gateway was restarted for it, the first other
// file left as it was (config/service_token.h), so the switch is visibly not whole.
Result<AccountFollow> follow_account_in_gateway(const App& app, const std::optional<std::string>& kestrun_token,
                                                const std::optional<std::string>& account);

// The address (lower case) of the account this panel follows: the one the last account
// switch named with a token. None before the first switch (a start names no account), and
// none while no account is signed in. Any thread may ask; it never waits for a start.
std::optional<std::string> followed_account_address();

}  // namespace kestrun::gateway

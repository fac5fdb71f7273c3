#pragma once
// The service token of the account signed in, where the gateway's files hold it: the
// Kestrun channel's `jwt`, the Kestrun provider's `apiKey`, and the memory search's remote
// `apiKey` when that search goes to the provider's own address. When another account signs
// in these take its token; when the wallet is closed they are removed, so no file of the
// gateway keeps the token of an account no longer signed in. The 4-hourly token push
// (sandbox/docker/gateway_config.h) renews the token through the same rule.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "config/config_store.h"

namespace kestrun::config {

// The one rule of where the token goes. Puts `token` into each place whose holder exists
// (an object): the channel (whether or not it held a `jwt`), the provider, and the remote
// search when the provider is there and the search's `baseUrl` equals the provider's; or
// removes it from each of them when there is no token. Each holder stands on its own: a
// missing provider leaves the channel's place as it is. Holders are never created (the
// start's ensure pass makes them); a search pointed elsewhere keeps its own key; a
// document that is not an object is left alone. Change::Keep when nothing differs.
Change place_service_token(json& document, const std::optional<std::string>& token);

// The files the token is followed in: the gateway configuration, its json.bak copy, and
// the container folder's drumvale.json when that is another file. Only existing files.
std::vector<fs::path> service_token_files();

// What following the account in the files did.
struct TokenFollow {
    bool changed = false;  // a file took the token or lost it
    // The first file apart from the gateway configuration that kept what it held (the
    // container folder's copy, or a json.bak that could not be replaced either), as
    // "<error> (<file>)"; empty when every file followed.
    std::string left_behind;
};

// Follows the account in every file of service_token_files(), the gateway configuration
// first. When that one cannot be read, parsed or written, nothing is changed and its error
// is the answer: the files and the running gateway stay on the earlier account together.
// A json.bak that cannot be changed is replaced by a copy of the configuration just written
// (it is a copy of the configuration, and one left as it was would keep the earlier
// account's token). Any other file that cannot be changed is left as it is and named in
// `left_behind`; the others are still done.
Result<TokenFollow> follow_service_token(const std::optional<std::string>& token);

}  // namespace kestrun::config

namespace kestrun::config {

// Every road that hands the gateway a service token (a start, a restart, an account switch,
// the token push) takes it here first, before anything is written: a token longer than
// kLongestSecretBytes (shell/secrets.h) is refused with "The service token is too long ({}
// bytes; at most {})", so it is never written where the masker could not hide it; any
// other is masked once this returns, and stays masked for the rest of the panel's run
// (registered, never undone, shell/secrets.h): a token replaced may still stand in what the gateway
// that used it prints until it ends, in the gateway log the panel reads on (trimmed, not
// emptied, at a start) and in the gateway's own log files, which the panel never empties.
// None is fine.
Status take_service_token(const std::optional<std::string>& token);

// The service token the gateway's configuration holds now, as a gateway started now would
// read it: the Kestrun channel's `jwt`, else the Kestrun provider's `apiKey`; none when
// neither holds one. Errors: read_gateway_config's.
Result<std::optional<std::string>> configured_service_token();

}  // namespace kestrun::config

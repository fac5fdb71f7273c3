#pragma once
// The service token of the account signed in, where the gateway's files hold it: the
// Kestrun channel's `jwt`, the Kestrun provider's `apiKey`, and the memory search's remote
// `apiKey` when that search goes to the provider's own address. When another account signs
// in these take its token; when the wallet is closed they are removed, so no file of the
// gateway keeps the token of an account no longer signed in.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "config/config_store.h"

namespace kestrun::config {

// Puts `token` into each place whose holder exists (the channel, the provider, the remote
// search at the provider's address), or removes it from each place with none. Holders are
// never created: the start's ensure pass makes them. Change::Keep when nothing differs.
Change place_service_token(json& document, const std::optional<std::string>& token);

// The files the token is followed in: the gateway configuration, its json.bak copy, and
// the container folder's drumvale.json when that is another file. Only existing files.
std::vector<fs::path> service_token_files();

// Follows the account in every file of service_token_files(): answers whether any file
// changed. A file that cannot be read or parsed is left as it is; the first such error is
// the answer (the other files are still done).
Result<bool> follow_service_token(const std::optional<std::string>& token);

}  // namespace kestrun::config

namespace kestrun::config {

// The service token the gateway's configuration holds now, as a gateway started now would
// read it: the Kestrun channel's `jwt`, else the Kestrun provider's `apiKey`; none when
// neither holds one. Errors: read_gateway_config's.
Result<std::optional<std::string>> configured_service_token();

}  // namespace kestrun::config

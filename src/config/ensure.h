#pragma once
// The ensure pass run before every gateway start: brings the configuration file into the
// form the panel needs (local mode, an access token, the bundled skills, the chat
// completions endpoint), runs the token steps when the service token is given, and drops
// legacy keys. It never fails: a file that cannot be read or parsed is left untouched.
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace kestrun::config {

// `kestrun_token`: any text, even an empty one, counts as given. The caller has taken it
// (service_token.h take_service_token: refused when too long, masked from then on) before:
// the start and the restart do so first thing.
void ensure_gateway_config(const std::optional<std::string>& kestrun_token);

// The steps, each reading and writing the file itself.
void ensure_gateway_mode();
void ensure_gateway_auth_token();
void ensure_bundled_skills_allowlist();
void ensure_chat_completions_endpoint();
void remove_legacy_config_keys(const std::vector<std::string>& paths);

// Sets `path` to `value` when the path does not resolve (null, "" or [] count as present).
void ensure_config_value(const std::string& path, const json& value);

// 32 characters of A-Z, a-z, 0-9 from the system's secure generator, each uniform: the top
// six bits of a random 32-bit value index the alphabet, 62 and 63 are drawn again.
Result<std::string> generate_gateway_token();

}  // namespace kestrun::config

#pragma once
// Configuration values named by dotted paths such as "gateway.auth.token".
//
// A path is split at every full stop; every piece, empty ones included, is a member name
// taken literally (no escapes, no array indexes: "x.0" names a member "0" of x).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"

namespace kestrun::config {

std::vector<std::string> split_config_path(std::string_view path);

// The value the pieces lead to through objects, or nullptr.
const json* resolve_config_path(const json& document, const std::vector<std::string>& pieces);
json* resolve_config_path(json& document, const std::vector<std::string>& pieces);

// Walks to the member named by the last piece, adding missing members on the way as
// empty objects, and answers it (created as null when missing). Fails with the index of
// the piece whose holder is not an object. `pieces` must not be empty.
std::expected<json*, size_t> place_config_path(json& document, const std::vector<std::string>& pieces);

// The commands. Errors: the configuration's read errors, "Path not found: {}",
// "Empty path", "Cannot navigate to: {}", "Cannot set value at path: {}", and the
// configuration's write errors.
Result<json> get_config_value(const std::string& path);
Status set_config_value(const std::string& path, const json& value);

// Sets each path to its value in one read-modify-write, writing only when some value
// differs (strictly: 1 and 1.0 differ). No backup copy. Answers the first error.
Status set_gateway_config_values(const std::vector<std::pair<std::string, json>>& values);

}  // namespace kestrun::config

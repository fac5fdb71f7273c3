#pragma once
// The two types every fallible function speaks: a value or the error text the user reads.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrun {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kestrun

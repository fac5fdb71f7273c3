#pragma once
// Deeply nested JSON for the depth-limit tests.
#include <cstddef>
#include <nlohmann/json.hpp>

namespace kestrun::testing {

// A value `depth` arrays deep, built without recursion.
inline nlohmann::json deep_value(std::size_t depth) {
    nlohmann::json value = nlohmann::json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

}  // namespace kestrun::testing

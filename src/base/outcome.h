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

// Error propagation, the one convention of the tree: `TRY(expr)` evaluates a Result or
// Status; on failure the enclosing function returns its error text, else the expression
// gives the value (nothing for a Status). Built on a g++/clang statement expression.
//
//     auto text = TRY(read_text_file(path));
//     TRY(write_text_file(path, text));
#define TRY(expr)                                                      \
    ({                                                                 \
        auto&& kestrun_try_result_ = (expr);                           \
        if (!kestrun_try_result_)                                      \
            return std::unexpected(std::move(kestrun_try_result_).error()); \
        *std::move(kestrun_try_result_);                               \
    })

namespace kestrun {

}  // namespace kestrun

#pragma once
// The adapters that turn what a body's function answers into the command's answer; every
// area's registrations use these.
#include <optional>
#include <string>
#include <utility>

#include "shell/command_table.h"

namespace kestrun {

// null when done, else the error text.
inline CommandResult null_or_error(const Status& done) {
    if (!done) return fail(done.error());
    return nullptr;
}

// The value as JSON, else the error text.
template <class T>
CommandResult as_json(Result<T> value) {
    if (!value) return fail(std::move(value).error());
    return ordered_json(std::move(*value));
}

// The text, null when there is none, else the error text.
inline CommandResult text_or_null(Result<std::optional<std::string>> value) {
    if (!value) return fail(std::move(value).error());
    if (!*value) return nullptr;
    return ordered_json(std::move(**value));
}

}  // namespace kestrun

#pragma once
// JSON text as the panel's files hold it: strict reading (RFC 8259, no byte-order mark,
// UTF-8 only) and the one written form (two-space indent, members sorted, no final
// line break). Works for `json` and `ordered_json` alike; nothing here throws.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json_limits.h"
#include "shell/outcome.h"

namespace kestrun::config {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

namespace detail {

// The limited reader's builder (shell/json_limits.h), for readers that add checks.
template <class J>
using Builder = kestrun::detail::JsonBuilder<J>;

bool starts_with_bom(std::string_view text);
std::string bom_message();
Status check_strings_utf8(const json& value);
Status check_strings_utf8(const ordered_json& value);

}  // namespace detail

// Parses `text` as strict JSON. The error is the parser's message (it names the line and
// column), or "JSON nested deeper than 512 levels". A UTF-8 byte-order mark is refused.
// The caller checks UTF-8 beforehand.
template <class J = json>
Result<J> parse_json_strict(std::string_view text) {
    if (detail::starts_with_bom(text)) return fail(detail::bom_message());
    return parse_json_limited<J>(text);
}

// The written form: two-space indentation, one member or element per line, members in
// the value's own order (sorted for `json`), non-ASCII as is, no line break at the end.
// Fails when a text or member name is not valid UTF-8, or the value nests deeper than
// 512 levels.
template <class J = json>
Result<std::string> pretty_json_text(const J& value) {
    if (nested_deeper_than(value)) return fail(nested_too_deep());
    TRY(detail::check_strings_utf8(value));
    return value.dump(2, ' ', false, J::error_handler_t::replace);
}

// JSON equality of kinds and contents: 1 and 1.0 differ (nlohmann's == says they are
// equal); a signed and an unsigned integer of the same value are the same number.
bool strictly_equal(const json& a, const json& b);

}  // namespace kestrun::config

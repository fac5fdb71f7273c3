#pragma once
// JSON read with a builder of the reader's own: the limited reader's builder
// (detail::Builder, base/json_text.h) extended to refuse more, such as a member name given
// twice. The builder keeps the depth limit; nlohmann's reader is called here, in base/.
#include <string_view>
#include <utility>

#include "base/json_text.h"

namespace kestrun {

// Parses `text` (RFC 8259) with `builder`, a detail::Builder<J> or one derived from it
// that sets `error` and answers false where it refuses. The error is the builder's (the
// parser's message, nested_too_deep(), or its own refusal), else "invalid JSON". Never
// throws.
template <class J, class Builder>
Result<J> parse_json_with(std::string_view text, Builder& builder) {
    if (!J::sax_parse(text, &builder, J::input_format_t::json, true, false)) {
        if (builder.error.empty()) return fail("invalid JSON");
        return fail(std::move(builder.error));
    }
    return std::move(builder.root);
}

}  // namespace kestrun

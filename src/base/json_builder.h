#pragma once
// JSON read with a builder of the reader's own: the limited reader's builder
// (JsonReaderBuilder) extended to refuse more, such as a member name given twice. The
// builder keeps the depth limit; nlohmann's reader is called here, in base/.
//
//   class UniqueMembers : public JsonReaderBuilder<ordered_json> { ... bool key(string_t&); };
//   UniqueMembers builder;
//   Result<ordered_json> value = parse_json_strict_with<ordered_json>(text, builder);
#include <string_view>
#include <utility>

#include "base/json_text.h"

namespace kestrun {

// The limited reader's builder (base/json_limits.h): derive from it and override the
// events to refuse (set `error`, answer false) or to note what they see, calling the
// base's event to build the value.
template <class J>
using JsonReaderBuilder = detail::JsonBuilder<J>;

// Parses `text` (RFC 8259) with `builder`, a JsonReaderBuilder<J> or one derived from it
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

// parse_json_with under the strict reader's rule (base/json_text.h): a byte-order mark is
// refused. The caller checks UTF-8 beforehand.
template <class J, class Builder>
Result<J> parse_json_strict_with(std::string_view text, Builder& builder) {
    if (detail::starts_with_bom(text)) return fail(detail::bom_message());
    return parse_json_with<J>(text, builder);
}

}  // namespace kestrun

#pragma once
// JSON text as the panel's files hold it: strict reading (RFC 8259, no byte-order mark,
// UTF-8 only) and the one written form (two-space indent, members sorted, no final
// line break). Works for `json` and `ordered_json` alike; no function here throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_limits.h"
#include "base/outcome.h"

namespace kestrun {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Writes `code` (a scalar value: <= U+10FFFF, no surrogate) at `out` as 1 to 4 bytes of
// UTF-8; answers how many.
std::size_t encode_utf8(char32_t code, char* out);

// True for a byte that continues a character of UTF-8 (10xxxxxx): no character starts there.
inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many bytes at the end of `bytes` begin a character whose other bytes are missing
// (0 to 3): what to hold back until more comes, or to drop where a text was cut.
std::size_t utf8_incomplete_tail(std::string_view bytes);

namespace detail {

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

namespace detail {

// Collects a writer's text and stops the writer (throws Full) before it passes `limit`
// bytes: indentation grows with depth, so a small value can make a very long text.
class CappedText : public nlohmann::detail::output_adapter_protocol<char> {
public:
    struct Full {};
    CappedText(std::string& out, uint64_t limit) : out_(out), limit_(limit) {}
    void write_character(char c) override {
        make_room(1);
        out_.push_back(c);
    }
    void write_characters(const char* s, std::size_t length) override {
        make_room(length);
        out_.append(s, length);
    }

private:
    void make_room(std::size_t length) const {
        if (length > limit_ || out_.size() > limit_ - length) throw Full{};
    }
    std::string& out_;
    uint64_t limit_;
};

}  // namespace detail

// The written form: two-space indentation, one member or element per line, members in
// the value's own order (sorted for `json`), non-ASCII as is, no line break at the end.
// Nothing when it would be longer than `max_bytes` (it is never made whole then). Fails
// when a text or member name is not valid UTF-8, or the value nests deeper than 512
// levels.
template <class J = json>
Result<std::optional<std::string>> pretty_json_text_within(const J& value, uint64_t max_bytes) {
    if (nested_deeper_than(value)) return fail(nested_too_deep());
    TRY(detail::check_strings_utf8(value));
    std::string text;
    try {
        nlohmann::detail::serializer<J> writer(std::make_shared<detail::CappedText>(text, max_bytes), ' ',
                                               J::error_handler_t::replace);
        writer.dump(value, true, false, 2);
    } catch (const detail::CappedText::Full&) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move(text));
}

// The compact form, as `dump()` writes it (no white space, members in the value's own
// order, non-ASCII as is, invalid UTF-8 replaced by U+FFFD). Nothing when it would be
// longer than `max_bytes` (it is never made whole then).
template <class J = json>
std::optional<std::string> compact_json_text_within(const J& value, uint64_t max_bytes) {
    std::string text;
    try {
        nlohmann::detail::serializer<J> writer(std::make_shared<detail::CappedText>(text, max_bytes), ' ',
                                               J::error_handler_t::replace);
        writer.dump(value, false, false, 0);
    } catch (const detail::CappedText::Full&) {
        return std::nullopt;
    }
    return text;
}

// The written form, whatever its length.
template <class J = json>
Result<std::string> pretty_json_text(const J& value) {
    auto text = TRY(pretty_json_text_within<J>(value, UINT64_MAX));
    return std::move(*text);
}

// JSON equality of kinds and contents: 1 and 1.0 differ (nlohmann's == says they are
// equal); a signed and an unsigned integer of the same value are the same number.
bool strictly_equal(const json& a, const json& b);

}  // namespace kestrun

#pragma once
// JSON text as the panel's files hold it: strict reading (RFC 8259, no byte-order mark,
// UTF-8 only) and the one written form (two-space indent, members sorted, no final
// line break). Works for `json` and `ordered_json` alike; nothing here throws.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/outcome.h"

namespace kestrun::config {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

namespace detail {

// Builds a value from the parser's events; keeps the parser's message on a syntax error.
template <class J>
class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    J root;
    std::string error;

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t&) { return false; }  // never produced by the text reader
    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& name) {
        // A name that occurs twice keeps the value of its last occurrence.
        slot_ = &(*stack_.back())[name];
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error = e.what();
        return false;
    }

private:
    J* place(J value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        J& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool put(J value) {
        place(std::move(value));
        return true;
    }
    bool open(J container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<J*> stack_;
    J* slot_ = nullptr;
};

bool starts_with_bom(std::string_view text);
std::string bom_message();
Status check_strings_utf8(const json& value);
Status check_strings_utf8(const ordered_json& value);

}  // namespace detail

// Parses `text` as strict JSON. The error is the parser's message (it names the line and
// column). A UTF-8 byte-order mark is refused. The caller checks UTF-8 beforehand.
template <class J = json>
Result<J> parse_json_strict(std::string_view text) {
    if (detail::starts_with_bom(text)) return fail(detail::bom_message());
    detail::Builder<J> builder;
    const bool ok = J::sax_parse(text, &builder, J::input_format_t::json, true, false);
    if (!ok) {
        if (builder.error.empty()) return fail("invalid JSON");
        return fail(builder.error);
    }
    return std::move(builder.root);
}

// The written form: two-space indentation, one member or element per line, members in
// the value's own order (sorted for `json`), non-ASCII as is, no line break at the end.
// Fails when a text or member name is not valid UTF-8.
template <class J = json>
Result<std::string> pretty_json_text(const J& value) {
    TRY(detail::check_strings_utf8(value));
    return value.dump(2, ' ', false, J::error_handler_t::replace);
}

// JSON equality of kinds and contents: 1 and 1.0 differ (nlohmann's == says they are
// equal); a signed and an unsigned integer of the same value are the same number.
bool strictly_equal(const json& a, const json& b);

}  // namespace kestrun::config

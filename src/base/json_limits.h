#pragma once
// JSON from outside the panel (files, the page's calls, replies of peers, manifests) is
// read with a limit on how deeply it nests. The reader itself does not recurse, but
// nearly everything done with a value afterwards does (copying, comparing, writing it
// out), and a file of 100,000 nested arrays would end the panel there. So every outside
// text is read by `parse_json_limited`, and values built otherwise can be checked with
// `nested_deeper_than`, which does not recurse either.
//
//   Result<json> reply = parse_json_limited(body);   // "JSON nested deeper than 512 levels"
//   if (nested_deeper_than(args)) return fail(nested_too_deep("Arguments"));
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"

namespace kestrun {

// Containers inside containers: `[]` is one level, `[[]]` two.
inline constexpr std::size_t kJsonDepthLimit = 512;

// "{what} nested deeper than 512 levels".
std::string nested_too_deep(std::string_view what = "JSON");

namespace detail {

// Builds a value from the parser's events and stops the parser at the first container
// deeper than the limit. Keeps the parser's message on a syntax error.
template <class J>
class JsonBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit JsonBuilder(std::size_t limit = kJsonDepthLimit) : limit_(limit) {}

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
        if (stack_.size() >= limit_) {
            error = nested_too_deep();
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t limit_;
    std::vector<J*> stack_;
    J* slot_ = nullptr;
};

}  // namespace detail

// Parses `text` as JSON (RFC 8259; a leading byte-order mark is skipped, as nlohmann's
// own reader does). The error is the parser's message, which names the line and column,
// or nested_too_deep() for a container deeper than `limit`. Never throws.
template <class J = json>
Result<J> parse_json_limited(std::string_view text, std::size_t limit = kJsonDepthLimit) {
    detail::JsonBuilder<J> builder(limit);
    const bool ok = J::sax_parse(text, &builder, J::input_format_t::json, true, false);
    if (!ok) {
        if (builder.error.empty()) return fail("invalid JSON");
        return fail(std::move(builder.error));
    }
    return std::move(builder.root);
}

// True when `value` holds a container deeper than `limit` (a scalar has depth 0). Walks
// the value with a list of its own, never by recursion.
template <class J>
bool nested_deeper_than(const J& value, std::size_t limit = kJsonDepthLimit) {
    std::vector<std::pair<const J*, std::size_t>> pending{{&value, 1}};  // a container and its level
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (level > limit) return true;
        for (const auto& child : *node) {
            if (child.is_structured()) pending.emplace_back(&child, level + 1);
        }
    }
    return false;
}

}  // namespace kestrun

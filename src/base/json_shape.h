#pragma once
// The one JSON shape reader: the words for a value that does not have the expected shape,
// and typed reads that answer in them:
//
//     invalid type: string "80", expected u16
//     invalid value: integer `70000`, expected u16
//     missing field `role`
//     unknown variant `x`, expected one of `native`, `container`, `sandbox`
//
// Every reader that reports a wrong shape (the argument decoder, the chat replies, the run
// mode, the panel configuration, the bundle manifest) names the value it found through
// describe_value, so the texts cannot drift apart.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::shape {

// How a found value is named. The readers grew up with different wordings; each keeps its
// own, since the texts reach the interface and the logs unchanged.
enum class Wording {
    // The argument decoder's: null, boolean `true`, integer `7`, floating point `1.5`,
    // string "a\"b" (JSON escapes), sequence, map.
    Reader,
    // The manifest's: as Reader, with the string in debug quotes ("a\u{1}").
    Debug,
    // The chat replies': as Reader, but the string quoted as it is and every number
    // named integer `…`.
    Loose,
    // The panel configuration's: null, a boolean, a number, a text, an array, an object.
    Plain,
    // The run mode's: the value's own JSON text (5, null, {"a":1}).
    Json,
};

// A value as a reader met it. `text` is a string's content and, for everything else, its
// JSON text (a number as written); a reader that reports a sequence or map before reading
// it leaves the text empty.
struct Found {
    enum class Kind { Null, Boolean, Integer, Float, String, Sequence, Map };

    Kind kind = Kind::Null;
    std::string text;

    Found() = default;
    Found(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
    // Implicit, so that the texts below take a JSON value as it is.
    Found(const json& value);
    Found(const ordered_json& value);
};

// The words for a found value in the given wording.
std::string describe_value(const Found& value, Wording wording = Wording::Reader);

// ---- Error texts ------------------------------------------------------------------

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Found& found, std::string_view expected, Wording wording = Wording::Reader);
// "invalid value: {found}, expected {expected}": the right type, out of range.
std::string invalid_value(const Found& found, std::string_view expected, Wording wording = Wording::Reader);
// "invalid type: {found} at `{where}`, expected {expected}", with a path such as `$.api_keys[0]`.
std::string invalid_type_at(const Found& found, std::string_view where, std::string_view expected,
                            Wording wording = Wording::Plain);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "missing member `{name}` at `{where}`"
std::string missing_member_at(std::string_view name, std::string_view where);
// "invalid length {length}, expected {expected}"
std::string invalid_length(size_t length, std::string_view expected);
// "unknown variant `{found}`, expected one of `a`, `b`, …"
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants);

// ---- Typed reads ------------------------------------------------------------------

// A string, else "invalid type: …, expected a string".
Result<std::string> read_string(const json& value, Wording wording = Wording::Reader);
// A boolean, else "…, expected a boolean".
Result<bool> read_bool(const json& value, Wording wording = Wording::Reader);
// A list of strings: "…, expected a sequence", then "…, expected a string" for the first
// item that is not one.
Result<std::vector<std::string>> read_strings(const json& value, Wording wording = Wording::Reader);

// The reader's name of an integer type: u8, u16, u32, u64, i8, …, i64.
template <std::integral T>
constexpr std::string_view integer_name() {
    constexpr bool is_signed = std::numeric_limits<T>::is_signed;
    switch (sizeof(T)) {
        case 1: return is_signed ? "i8" : "u8";
        case 2: return is_signed ? "i16" : "u16";
        case 4: return is_signed ? "i32" : "u32";
        default: return is_signed ? "i64" : "u64";
    }
}

// A whole number that fits T. Floats, strings and the rest: "invalid type: …, expected u16";
// a whole number out of T's range: "invalid value: integer `70000`, expected u16".
template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<T> read_integer(const json& value, Wording wording = Wording::Reader) {
    if (!value.is_number_integer()) return fail(invalid_type(value, integer_name<T>(), wording));
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n <= static_cast<uint64_t>(Limits::max())) return static_cast<T>(n);
    } else {
        const auto n = value.get<int64_t>();
        const bool fits = n < 0 ? Limits::is_signed && n >= static_cast<int64_t>(Limits::min())
                                : static_cast<uint64_t>(n) <= static_cast<uint64_t>(Limits::max());
        if (fits) return static_cast<T>(n);
    }
    return fail(invalid_value(value, integer_name<T>(), wording));
}

// An object, else "…, expected struct {name}".
Status expect_struct(const json& value, std::string_view name, Wording wording = Wording::Reader);
// An array, else "…, expected a sequence".
Status expect_sequence(const json& value, Wording wording = Wording::Reader);
// A string, else read_string's error; the text is not copied.
Status expect_string(const json& value, Wording wording = Wording::Reader);

// One of the enum's variants, given as texts; answers its index. Not a string:
// "invalid type: {JSON text}, expected value of enum {name}"; another text:
// "unknown variant `x`, expected one of …".
Result<size_t> read_variant(const json& value, std::string_view enum_name,
                            std::initializer_list<std::string_view> variants);

// ---- Members ----------------------------------------------------------------------

// The member `key`, null included; none when it is missing or `object` is no object.
const json* find_member(const json& object, std::string_view key);
// The member `key` as optional members read: missing or null is absent.
const json* optional_member(const json& object, std::string_view key);
// The member `key`, null included, else "missing field `key`".
Result<const json*> required_member(const json& object, std::string_view key);
// An optional string member: missing or null is none, a string its text, anything else
// "invalid type: …, expected a string".
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key,
                                                   Wording wording = Wording::Reader);

}  // namespace kestrun::shape

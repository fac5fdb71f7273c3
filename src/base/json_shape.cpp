/*
 * Checks JSON values against an expected shape and words the refusals. A value is first reduced to
 * a Found, its kind and its text, so the message functions serve both JSON types and differ only
 * by the Wording asked for. The typed reads test the kind before they extract, and return a failed
 * Result with such a message instead of letting the JSON library throw. The member lookups hand
 * out pointers into the caller's object, which must outlive them.
 */
#include "base/json_shape.h"

#include <fmt/format.h>

#include "base/text_format.h"

namespace kestrun::shape {

namespace {

template <class Json>
Found::Kind kind_of(const Json& value) {
    // Signed and unsigned integers become one kind, because the parser's choice between them
    // depends only on the sign of the number.
    switch (value.type()) {
        case Json::value_t::null: return Found::Kind::Null;
        case Json::value_t::boolean: return Found::Kind::Boolean;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return Found::Kind::Integer;
        case Json::value_t::number_float: return Found::Kind::Float;
        case Json::value_t::string: return Found::Kind::String;
        case Json::value_t::array: return Found::Kind::Sequence;
        default: return Found::Kind::Map;
    }
}

template <class Json>
std::string text_of(const Json& value) {
    // A string is kept bare, without quotes or escapes, so that each wording can add its own;
    // other values become compact JSON.
    if (value.is_string()) return value.template get<std::string>();
    // Naming a value never fails: a text that is not UTF-8 inside a list or map is shown
    // with replacement characters.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Goes through the JSON writer so that quotes, backslashes and control characters come out
// escaped: a"b becomes "a\"b".
std::string json_quoted(const std::string& text) { return json(text).dump(); }

std::string reader_words(const Found& value, Wording wording) {
    using Kind = Found::Kind;
    switch (value.kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return fmt::format("boolean `{}`", value.text);
        case Kind::Integer: return fmt::format("integer `{}`", value.text);
        case Kind::Float:
            if (wording == Wording::Loose) return fmt::format("integer `{}`", value.text);
            return fmt::format("floating point `{}`", value.text);
        case Kind::String:
            // The three wordings differ in quoting: Debug uses debug_quoted, Loose puts plain
            // quotes around the text with nothing escaped, and the remaining one escapes as JSON.
            if (wording == Wording::Debug) return "string " + debug_quoted(value.text);
            if (wording == Wording::Loose) return fmt::format("string \"{}\"", value.text);
            return "string " + json_quoted(value.text);
        case Kind::Sequence: return "sequence";
        case Kind::Map: return "map";
    }
    return "map";
}

// Names the kind alone and never `value.text`, so integers and floats fall together as "a number".
std::string plain_words(const Found& value) {
    using Kind = Found::Kind;
    switch (value.kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return "a boolean";
        case Kind::Integer:
        case Kind::Float: return "a number";
        case Kind::String: return "a text";
        case Kind::Sequence: return "an array";
        case Kind::Map: return "an object";
    }
    return "an object";
}

}  // namespace

// These constructors convert implicitly, which is why callers in this code pass a JSON value
// straight to invalid_type and its relatives.
Found::Found(const json& value) : kind(kind_of(value)), text(text_of(value)) {}
Found::Found(const ordered_json& value) : kind(kind_of(value)), text(text_of(value)) {}

std::string describe_value(const Found& value, Wording wording) {
    switch (wording) {
        case Wording::Plain: return plain_words(value);
        // Only strings need quoting again here; the text of other kinds is already JSON, so a list
        // appears in full, such as [1,2].
        case Wording::Json: return value.kind == Found::Kind::String ? json_quoted(value.text) : value.text;
        case Wording::Reader:
        case Wording::Debug:
        case Wording::Loose: break;
    }
    return reader_words(value, wording);
}

// ---- Error texts ------------------------------------------------------------------

std::string invalid_type(const Found& found, std::string_view expected, Wording wording) {
    return fmt::format("invalid type: {}, expected {}", describe_value(found, wording), expected);
}

std::string invalid_value(const Found& found, std::string_view expected, Wording wording) {
    return fmt::format("invalid value: {}, expected {}", describe_value(found, wording), expected);
}

std::string invalid_type_at(const Found& found, std::string_view where, std::string_view expected, Wording wording) {
    return fmt::format("invalid type: {} at `{}`, expected {}", describe_value(found, wording), where, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string missing_member_at(std::string_view name, std::string_view where) {
    return fmt::format("missing member `{}` at `{}`", name, where);
}

std::string invalid_length(size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// For "c" with the variants "a" and "b" the text is "unknown variant `c`, expected one of `a`,
// `b`".
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants) {
    std::string listed;
    for (auto variant : variants) {
        if (!listed.empty()) listed += ", ";
        listed += fmt::format("`{}`", variant);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", found, listed);
}

// ---- Typed reads ------------------------------------------------------------------

Result<std::string> read_string(const json& value, Wording wording) {
    // TRY returns the error at once, so the extraction below runs only on a string.
    TRY(expect_string(value, wording));
    return value.get<std::string>();
}

Status expect_string(const json& value, Wording wording) {
    if (!value.is_string()) return fail(invalid_type(value, "a string", wording));
    return {};
}

Result<bool> read_bool(const json& value, Wording wording) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean", wording));
    return value.get<bool>();
}

Result<std::vector<std::string>> read_strings(const json& value, Wording wording) {
    TRY(expect_sequence(value, wording));
    std::vector<std::string> out;
    out.reserve(value.size());
    // Stops at the first item that is not a string. The error describes that item but not its
    // position, and the strings read so far are dropped.
    for (const auto& item : value) out.push_back(TRY(read_string(item, wording)));
    return out;
}

Status expect_struct(const json& value, std::string_view name, Wording wording) {
    if (value.is_object()) return {};
    return fail(invalid_type(value, fmt::format("struct {}", name), wording));
}

Status expect_sequence(const json& value, Wording wording) {
    if (value.is_array()) return {};
    return fail(invalid_type(value, "a sequence", wording));
}

// The answer is the position in `variants`, so a caller that maps it to an enum depends on the
// order of that list. The comparison is exact, case included. A value that is not a string is
// shown as JSON: 5 gives "invalid type: 5, expected value of enum" and the name.
Result<size_t> read_variant(const json& value, std::string_view enum_name,
                            std::initializer_list<std::string_view> variants) {
    if (!value.is_string())
        return fail(invalid_type(value, fmt::format("value of enum {}", enum_name), Wording::Json));
    const auto& text = value.get_ref<const std::string&>();
    size_t index = 0;
    for (auto variant : variants) {
        if (text == variant) return index;
        ++index;
    }
    return fail(unknown_variant(text, variants));
}

// ---- Members ----------------------------------------------------------------------

const json* find_member(const json& object, std::string_view key) {
    // A value that is not an object simply has no members, so callers that must tell the two apart
    // check with expect_struct first.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Treats a null member as absent. Use find_member where null has a meaning of its own.
const json* optional_member(const json& object, std::string_view key) {
    const json* member = find_member(object, key);
    return member == nullptr || member->is_null() ? nullptr : member;
}

Result<const json*> required_member(const json& object, std::string_view key) {
    const json* member = find_member(object, key);
    // Only absence fails. A member that is null is returned, and the typed read that follows is
    // what refuses it.
    if (member == nullptr) return fail(missing_field(key));
    return member;
}

// Absent and null give an empty optional, but a member of another type is still an error rather
// than being ignored.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key, Wording wording) {
    const json* member = optional_member(object, key);
    if (member == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_string(*member, wording)));
}

}  // namespace kestrun::shape

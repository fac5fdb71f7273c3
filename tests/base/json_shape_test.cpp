/*
 * Pins the exact texts produced when a JSON value has the wrong type, range, length or name, and
 * the values produced when a read succeeds. Most tests are tables that run one reader or describer
 * per row and compare the outcome as a string. Results of different types go through one helper
 * that turns them into text, so a single table can mix them. The wording chosen by the caller
 * changes how the offending value is described, not whether it is accepted.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json_shape.h"

namespace kestrun::shape {
namespace {

// A read's outcome as one text: "ok <value>" or the error.
template <class T>
std::string outcome(const Result<T>& read) {
    if (!read) return read.error();
    // The branches must be chosen at compile time, because std::to_string does not accept strings
    // or lists and would not compile for them. bool needs its own branch ahead of the last one,
    // where true would come out as "1".
    if constexpr (std::is_same_v<T, std::string>) return "ok " + *read;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "ok " + fmt::format("{}", fmt::join(*read, ","));
    else if constexpr (std::is_same_v<T, bool>) return *read ? "ok true" : "ok false";
    else return "ok " + std::to_string(*read);
}

TEST(JsonShape, EachWordingNamesEveryKindOfValue) {
    struct Case {
        json value;
        std::string reader, debug, loose, plain, json_text;
    } cases[] = {
        {nullptr, "null", "null", "null", "null", "null"},
        {true, "boolean `true`", "boolean `true`", "boolean `true`", "a boolean", "true"},
        {false, "boolean `false`", "boolean `false`", "boolean `false`", "a boolean", "false"},
        {70000, "integer `70000`", "integer `70000`", "integer `70000`", "a number", "70000"},
        {-1, "integer `-1`", "integer `-1`", "integer `-1`", "a number", "-1"},
        {1.5, "floating point `1.5`", "floating point `1.5`", "integer `1.5`", "a number", "1.5"},
        {"80", R"(string "80")", R"(string "80")", R"(string "80")", "a text", R"("80")"},
        {"a\"b\x01", R"(string "a\"b\u0001")", R"(string "a\"b\u{1}")", "string \"a\"b\x01\"", "a text",
         R"("a\"b\u0001")"},
        {"日本", R"(string "日本")", R"(string "日本")", R"(string "日本")", "a text", R"("日本")"},
        {json::array({1, "x"}), "sequence", "sequence", "sequence", "an array", R"([1,"x"])"},
        {json{{"a", 1}}, "map", "map", "map", "an object", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        const auto shown = c.value.dump();
        EXPECT_EQ(describe_value(c.value, Wording::Reader), c.reader) << shown;
        EXPECT_EQ(describe_value(c.value, Wording::Debug), c.debug) << shown;
        EXPECT_EQ(describe_value(c.value, Wording::Loose), c.loose) << shown;
        EXPECT_EQ(describe_value(c.value, Wording::Plain), c.plain) << shown;
        EXPECT_EQ(describe_value(c.value, Wording::Json), c.json_text) << shown;
        // The same value in the JSON type that keeps member order must be described identically.
        EXPECT_EQ(describe_value(ordered_json(c.value), Wording::Reader), c.reader) << "ordered " << shown;
    }
}

TEST(JsonShape, ValuesMetByATextReaderKeepTheirWrittenForm) {
    using Kind = Found::Kind;
    // These values come with the text they were written as, which has to be shown unchanged. Going
    // through a number would turn 1e5 into another spelling, drop the sign of -0, and could not
    // hold 18446744073709551616 in 64 bits, being one above the largest unsigned value. A sequence
    // is described by its kind alone.
    struct Case {
        Found found;
        std::string words;
    } cases[] = {
        {{Kind::Float, "1e5"}, "floating point `1e5`"},
        {{Kind::Float, "-1.50"}, "floating point `-1.50`"},
        {{Kind::Integer, "-0"}, "integer `-0`"},
        {{Kind::Integer, "18446744073709551616"}, "integer `18446744073709551616`"},
        {{Kind::Sequence, ""}, "sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_value(c.found, Wording::Debug), c.words) << c.found.text;
}

TEST(JsonShape, IntegerReadsCheckTypeThenRange) {
    struct Case {
        // Lambdas that capture nothing convert to plain function pointers, so each row can pick
        // its own integer width within one table.
        std::string (*read)(const json&);
        json value;
        std::string expected;
    } cases[] = {
        {[](const json& v) { return outcome(read_integer<uint16_t>(v)); }, 65535, "ok 65535"},
        {[](const json& v) { return outcome(read_integer<uint16_t>(v)); }, 65536,
         "invalid value: integer `65536`, expected u16"},
        {[](const json& v) { return outcome(read_integer<uint16_t>(v)); }, -1, "invalid value: integer `-1`, expected u16"},
        {[](const json& v) { return outcome(read_integer<uint16_t>(v)); }, 1.0,
         "invalid type: floating point `1.0`, expected u16"},
        {[](const json& v) { return outcome(read_integer<uint16_t>(v)); }, "80", R"(invalid type: string "80", expected u16)"},
        {[](const json& v) { return outcome(read_integer<uint16_t>(v)); }, true, "invalid type: boolean `true`, expected u16"},
        {[](const json& v) { return outcome(read_integer<uint8_t>(v)); }, 256, "invalid value: integer `256`, expected u8"},
        {[](const json& v) { return outcome(read_integer<uint32_t>(v)); }, 4294967295u, "ok 4294967295"},
        {[](const json& v) { return outcome(read_integer<uint32_t>(v)); }, 4294967296u,
         "invalid value: integer `4294967296`, expected u32"},
        {[](const json& v) { return outcome(read_integer<uint64_t>(v)); }, UINT64_MAX, "ok 18446744073709551615"},
        {[](const json& v) { return outcome(read_integer<uint64_t>(v)); }, INT64_MIN,
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {[](const json& v) { return outcome(read_integer<int8_t>(v)); }, -128, "ok -128"},
        {[](const json& v) { return outcome(read_integer<int8_t>(v)); }, -129, "invalid value: integer `-129`, expected i8"},
        {[](const json& v) { return outcome(read_integer<int8_t>(v)); }, 128u, "invalid value: integer `128`, expected i8"},
        {[](const json& v) { return outcome(read_integer<int16_t>(v)); }, nullptr, "invalid type: null, expected i16"},
        {[](const json& v) { return outcome(read_integer<int32_t>(v)); }, -2147483648LL, "ok -2147483648"},
        {[](const json& v) { return outcome(read_integer<int64_t>(v)); }, uint64_t{1} << 63,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {[](const json& v) { return outcome(read_integer<int64_t>(v)); }, INT64_MIN, "ok -9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.expected) << c.value.dump();
}

TEST(JsonShape, TextBooleanAndListReads) {
    struct Case {
        // As in the integer table, each row carries its own reader. A list read fails as a whole
        // on an element that is not a string, and the error describes that element, not the list
        // or its position: ["a", {}] reports a map where a string was expected. No conversion is
        // tried, so "yes" is not a boolean and 5 is not a string.
        std::string (*read)(const json&);
        json value;
        std::string expected;
    } cases[] = {
        {[](const json& v) { return outcome(read_string(v)); }, "x", "ok x"},
        {[](const json& v) { return outcome(read_string(v)); }, 5, "invalid type: integer `5`, expected a string"},
        {[](const json& v) { return outcome(read_string(v, Wording::Loose)); }, 1.5,
         "invalid type: integer `1.5`, expected a string"},
        {[](const json& v) { return outcome(read_bool(v)); }, false, "ok false"},
        {[](const json& v) { return outcome(read_bool(v)); }, "yes", R"(invalid type: string "yes", expected a boolean)"},
        {[](const json& v) { return outcome(read_bool(v)); }, nullptr, "invalid type: null, expected a boolean"},
        {[](const json& v) { return outcome(read_strings(v)); },
         json::array({"a", "b"}), "ok a,b"},
        {[](const json& v) { return outcome(read_strings(v)); }, "a",
         R"(invalid type: string "a", expected a sequence)"},
        {[](const json& v) { return outcome(read_strings(v)); },
         json::array({"a", json::object()}), "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.expected) << c.value.dump();
}

TEST(JsonShape, StructSequenceAndEnumExpectations) {
    // The expectation checks only test the kind of the value; the struct name serves the message
    // and an empty object passes.
    EXPECT_TRUE(expect_struct(json::object(), "Choice"));
    EXPECT_EQ(expect_struct(json::array(), "Choice").error(), "invalid type: sequence, expected struct Choice");
    EXPECT_EQ(expect_struct("x", "Choice", Wording::Loose).error(), R"(invalid type: string "x", expected struct Choice)");
    EXPECT_TRUE(expect_sequence(json::array()));
    EXPECT_EQ(expect_sequence(json::object()).error(), "invalid type: map, expected a sequence");

    // A variant read gives the position of the name in the list passed in, so "native" is 0 and
    // "sandbox" is 2. Matching is exact, which makes "Sandbox" and the empty text unknown variants
    // that are quoted back with the full list. A value that is not a string is a type error
    // instead, shown as plain JSON: 5, not integer `5`.
    struct Case {
        json value;
        std::string expected;
    } cases[] = {
        {"native", "ok 0"},
        {"sandbox", "ok 2"},
        {"Sandbox", "unknown variant `Sandbox`, expected one of `native`, `container`, `sandbox`"},
        {"", "unknown variant ``, expected one of `native`, `container`, `sandbox`"},
        {5, "invalid type: 5, expected value of enum RunMode"},
        {nullptr, "invalid type: null, expected value of enum RunMode"},
        {json{{"sandbox", nullptr}}, R"(invalid type: {"sandbox":null}, expected value of enum RunMode)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(read_variant(c.value, "RunMode", {"native", "container", "sandbox"})), c.expected)
            << c.value.dump();
}

TEST(JsonShape, OptionalMembersMissingOrNullAreAbsent) {
    const json object = {{"text", "t"}, {"none", nullptr}, {"number", 1}};
    // A member holding null separates the lookups. find_member sees it and required_member is
    // satisfied, since both ask only whether the name is there, while optional_member and
    // optional_string treat it like a missing one. A member of the wrong type is still an error
    // for optional_string, so the number 1 does not pass as absent.
    struct Case {
        std::string key;
        bool found;     // find_member
        bool optional;  // optional_member
        std::string required, optional_text;
    } cases[] = {
        {"text", true, true, "present", "ok t"},
        {"none", true, false, "present", "absent"},
        {"missing", false, false, "missing field `missing`", "absent"},
        {"number", true, true, "present", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_member(object, c.key) != nullptr, c.found) << c.key;
        EXPECT_EQ(optional_member(object, c.key) != nullptr, c.optional) << c.key;
        auto required = required_member(object, c.key);
        EXPECT_EQ(required ? "present" : required.error(), c.required) << c.key;
        auto text = optional_string(object, c.key);
        // Three outcomes are folded into one text: the outer result may hold an error, the
        // optional inside it may be empty, and only then is there a string, hence the double
        // dereference.
        EXPECT_EQ(!text ? text.error() : *text ? "ok " + **text : "absent", c.optional_text) << c.key;
    }
    EXPECT_EQ(find_member(json::array({"text"}), "text"), nullptr) << "only objects have members";
    // Asking a value that is not an object for a member reports the member as missing, not the
    // value as the wrong type.
    EXPECT_EQ(required_member("text", "text").error(), "missing field `text`");
}

TEST(JsonShape, PlacedAndStructuralTexts) {
    // Texts that carry a path use the plain wording, "an array", where the other messages would
    // say "sequence".
    EXPECT_EQ(invalid_type_at(ordered_json::array(), "$.api_keys", "an object"),
              "invalid type: an array at `$.api_keys`, expected an object");
    EXPECT_EQ(invalid_value(json(300), "u8"), "invalid value: integer `300`, expected u8");
    EXPECT_EQ(missing_member_at("id", "$.api_keys[0]"), "missing member `id` at `$.api_keys[0]`");
    EXPECT_EQ(invalid_length(1, "struct ChatMessage with 2 elements"),
              "invalid length 1, expected struct ChatMessage with 2 elements");
    // The wording stays "one of" even when the list has a single name.
    EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected one of `a`");
}

}  // namespace
}  // namespace kestrun::shape

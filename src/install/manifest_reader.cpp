// The strict manifest reader: a small JSON reader driven by the manifest's shape, so that
// duplicate keys, missing fields and wrong types are reported where reading stopped, in
// the order they occur in the text.
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "base/json_shape.h"
#include "base/json_text.h"
#include "install/manifest.h"

namespace kestrun::install {

namespace {

// The starting count of lists and objects that may still be opened. Each opening takes one off and
// is refused at zero, so 127 levels can be open at once and the 128th bracket is an error. This
// bounds the recursion of skip_value on deeply nested text.
constexpr int kDepthLimit = 128;

// Makes one forward pass over the text with an index that never moves back. A method looks at the
// next byte and consumes it once it is accepted. The first error travels through the callers up to
// parse_bundled_manifest, which gives up, so nothing is restored after a failure. `record` and
// `object` walk the structure and call back into the value methods for the contents.
class Reader {
public:
    // Only a view is kept: the text must outlive the reader.
    explicit Reader(std::string_view text) : s_(text) {}

    // --- positions and errors ---------------------------------------------------------

    // Line and column of a byte index: the column counts the bytes since the last line feed.
    std::string position_of(size_t index) const {
        size_t line = 1;
        size_t line_start = 0;
        for (size_t k = 0; k < index && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return fmt::format(" at line {} column {}", line, index - line_start);
    }
    // An error where reading stopped (after the last byte consumed).
    std::unexpected<std::string> error(std::string_view message) const {
        return fail(std::string(message) + position_of(i_));
    }
    // An error at the byte looked at but not consumed.
    std::unexpected<std::string> peek_error(std::string_view message) const {
        // Counts the unread byte as if it had been consumed, so the column is that of the
        // offending byte. At the end of the text there is no such byte and the position stays at
        // the size.
        return fail(std::string(message) + position_of(std::min(i_ + 1, s_.size())));
    }

    // --- bytes ------------------------------------------------------------------------

    bool at_end() const { return i_ >= s_.size(); }
    // Neither peek nor next checks the bounds: the caller must have tested at_end or seen a byte
    // through peek_token.
    char peek() const { return s_[i_]; }
    char next() { return s_[i_++]; }
    void skip_white_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++i_;
    }
    // The next byte after white space, or none at the end.
    std::optional<char> peek_token() {
        // The white space is consumed for good but the byte after it is not, so a caller that
        // accepts the byte must step over it with ++i_.
        skip_white_space();
        if (at_end()) return std::nullopt;
        return peek();
    }

    // --- scalars ----------------------------------------------------------------------

    // After the opening quote.
    Result<std::string> string_body() {
        std::string out;
        while (true) {
            if (at_end()) return error("EOF while parsing a string");
            const char c = next();
            if (c == '"') return out;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // every non-ASCII character would be refused as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                // Copied without a UTF-8 check; get_bundled_manifest makes that check on the whole
                // text before it parses.
                out.push_back(c);
                continue;
            }
            if (at_end()) return error("EOF while parsing a string");
            switch (next()) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return fail(unit.error());
                    uint32_t code = *unit;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (at_end() || peek() != '\\') {
                            if (at_end()) return error("EOF while parsing a string");
                            return error("lone leading surrogate in hex escape");
                        }
                        ++i_;
                        if (at_end()) return error("EOF while parsing a string");
                        if (next() != 'u') return error("unexpected end of hex escape");
                        auto low = hex4();
                        if (!low) return fail(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        // A trailing surrogate with no leading one before it is no character, and
                        // encoding it would put invalid UTF-8 into the result.
                        return error("invalid unicode code point");
                    }
                    // Four bytes are enough: the highest surrogate pair gives 0x10FFFF, whose
                    // UTF-8 form has four.
                    char bytes[4];
                    out.append(bytes, encode_utf8(static_cast<char32_t>(code), bytes));
                    break;
                }
                default: return error("invalid escape");
            }
        }
    }

    Result<uint32_t> hex4() {
        // The index moves to the end first, so a cut-off escape is reported at the end of the text
        // even if a byte still left is no hex digit. The subtraction cannot wrap, because i_ never
        // exceeds the size.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error("EOF while parsing a string");
        }
        uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = next();
            // Makes room for the next four bits: "00e9" runs through 0, 0, 0xE and 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
            else return error("invalid escape");
        }
        return value;
    }

    // A number starting at the current byte; answers its text and whether it is whole.
    Result<std::pair<std::string, bool>> number() {
        // The number is checked against the JSON grammar and its text kept as written. It is never
        // converted, so a number of any length passes without overflow.
        const size_t start = i_;
        // A fraction or an exponent clears this whatever the value: 1e2 is not whole, and
        // invalid_type reports it as a float.
        bool whole = true;
        if (peek() == '-') ++i_;
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (at_end()) return error("EOF while parsing a value");
        if (!digit()) {
            // The refused byte is consumed so that error(), which points at the last byte
            // consumed, names it.
            ++i_;
            return error("invalid number");
        }
        // A leading zero must stand alone: 0.5 goes on to the fraction, while 01 is refused at the
        // 1.
        if (next() != '0') {
            while (digit()) ++i_;
        } else if (digit()) {
            ++i_;
            return error("invalid number");
        }
        if (!at_end() && peek() == '.') {
            whole = false;
            ++i_;
            if (at_end()) return error("EOF while parsing a value");
            if (!digit()) {
                ++i_;
                return error("invalid number");
            }
            while (digit()) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            whole = false;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return error("EOF while parsing a value");
            if (!digit()) {
                ++i_;
                return error("invalid number");
            }
            while (digit()) ++i_;
        }
        // What follows the number is left to the caller: 12x ends before the x, which then fails
        // where a comma or a closing bracket is expected.
        return std::pair{std::string(s_.substr(start, i_ - start)), whole};
    }

    // Checks the rest of a literal whose first letter the caller has already consumed, hence "rue"
    // for true. The byte that does not match is consumed too, so the error points at it.
    Status ident(std::string_view word) {
        for (char expected : word) {
            if (at_end()) return error("EOF while parsing a value");
            if (next() != expected) return error("expected ident");
        }
        return {};
    }

    // --- values -----------------------------------------------------------------------

    // Reads and drops any value (an unknown key's).
    Status skip_value() {
        // A dropped value is parsed in full, so a syntax error under an unknown key still fails
        // the whole manifest. Repeated keys inside it pass, since no `on_key` is given here.
        auto c = peek_token();
        if (!c) return peek_error("EOF while parsing a value");
        switch (*c) {
            case '"': {
                ++i_;
                auto s = string_body();
                if (!s) return fail(s.error());
                return {};
            }
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            case 'n': ++i_; return ident("ull");
            // Unlike the cases above, the bracket is not consumed here: list and object expect to
            // find it unread.
            case '[': return list([this] { return skip_value(); });
            case '{': return object([this](const std::string&) { return skip_value(); });
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    auto n = number();
                    if (!n) return fail(n.error());
                    return {};
                }
                return peek_error("expected value");
        }
    }

    // A list whose '[' is next; each element is read by `element`.
    Status list(const std::function<Status()>& element) {
        if (--depth_ <= 0) return peek_error("recursion limit exceeded");
        ++i_;
        bool first = true;
        while (true) {
            auto c = peek_token();
            if (!c) return error("EOF while parsing a list");
            if (*c == ']') {
                ++i_;
                break;
            }
            // From the second element on, a comma must come first. The look past it catches [1,];
            // if the text ends there instead, the element's own reader reports it.
            if (!first) {
                if (*c != ',') return peek_error("expected `,` or `]`");
                ++i_;
                auto after = peek_token();
                if (after && *after == ']') return peek_error("trailing comma");
            }
            first = false;
            if (auto ok = element(); !ok) return ok;
        }
        // Given back at the closing bracket, so the limit applies to nesting, not to the number of
        // lists in the text.
        ++depth_;
        return {};
    }

    // An object whose '{' is next. `member` sees each key once its value is next to read;
    // it must read the value.
    // `on_key`, when given, sees each key before its ':' is read.
    Status object(const std::function<Status(const std::string&)>& member,
                  const std::function<Status(const std::string&)>& on_key = {}) {
        if (--depth_ <= 0) return peek_error("recursion limit exceeded");
        ++i_;
        bool first = true;
        while (true) {
            auto c = peek_token();
            if (!c) return error("EOF while parsing an object");
            if (*c == '}') {
                ++i_;
                break;
            }
            if (!first) {
                if (*c != ',') return peek_error("expected `,` or `}`");
                ++i_;
                // `c` is read again because the quote test below needs the byte after the comma,
                // not the comma. Without it, a second key would be refused.
                c = peek_token();
                if (!c) return error("EOF while parsing a value");
                if (*c == '}') return peek_error("trailing comma");
            }
            first = false;
            if (*c != '"') return peek_error("key must be a string");
            ++i_;
            auto key = string_body();
            if (!key) return fail(key.error());
            // Runs before the ':' is looked for, so a repeated field is reported as such even when
            // the text behind the key is malformed.
            if (on_key) {
                if (auto ok = on_key(*key); !ok) return ok;
            }
            if (auto ok = before_value(); !ok) return ok;
            if (auto ok = member(*key); !ok) return ok;
        }
        ++depth_;
        return {};
    }

    // The ':' after a key.
    Status before_value() {
        auto c = peek_token();
        if (!c) return error("EOF while parsing an object");
        if (*c != ':') return peek_error("expected `:`");
        ++i_;
        return {};
    }

    // "invalid type: <found>, expected <expected>" for the value that is next. Scalars are
    // read first; lists and objects are reported before they are entered.
    std::unexpected<std::string> invalid_type(std::string_view expected) {
        // A malformed value is reported by its own error, ahead of its wrong type. For 12 where a
        // string is due, the number is consumed first, so the message is placed after the 2.
        auto c = peek_token();
        if (!c) return peek_error("EOF while parsing a value");
        using Kind = shape::Found::Kind;
        shape::Found found;
        switch (*c) {
            case '"': {
                ++i_;
                auto s = string_body();
                if (!s) return fail(s.error());
                found = {Kind::String, std::move(*s)};
                break;
            }
            case 't':
            case 'f': {
                ++i_;
                const bool value = *c == 't';
                if (auto ok = ident(value ? "rue" : "alse"); !ok) return fail(ok.error());
                found = {Kind::Boolean, value ? "true" : "false"};
                break;
            }
            case 'n': {
                ++i_;
                if (auto ok = ident("ull"); !ok) return fail(ok.error());
                found = {Kind::Null, "null"};
                break;
            }
            // Nothing is consumed, so the position is that of the byte before the bracket, and the
            // contents are not checked.
            case '[': found = {Kind::Sequence, ""}; break;
            case '{': found = {Kind::Map, ""}; break;
            default: {
                if (*c != '-' && (*c < '0' || *c > '9')) return peek_error("expected value");
                auto n = number();
                if (!n) return fail(n.error());
                found = {n->second ? Kind::Integer : Kind::Float, std::move(n->first)};
            }
        }
        return error(shape::invalid_type(found, expected, shape::Wording::Debug));
    }

    // Null is refused like any other type, so a required string cannot be given as null.
    Result<std::string> string_value() {
        auto c = peek_token();
        if (c && *c == '"') {
            ++i_;
            return string_body();
        }
        return invalid_type("a string");
    }

    // Null and a field left out end the same way, with no value. Any other word starting with n
    // fails in ident.
    Result<std::optional<std::string>> optional_string() {
        auto c = peek_token();
        if (c && *c == 'n') {
            ++i_;
            if (auto ok = ident("ull"); !ok) return fail(ok.error());
            return std::optional<std::string>();
        }
        auto s = string_value();
        if (!s) return fail(s.error());
        return std::optional<std::string>(std::move(*s));
    }

    // A record: fields by name, each read once; a repeat is "duplicate field", a missing
    // required one "missing field" (the first in table order), reported after its '}'.
    struct Field {
        // `read` must consume exactly the field's value, because object looks for a comma or '}'
        // right after it. `seen` starts false and is set by record.
        const char* name;
        bool required;
        std::function<Status()> read;
        bool seen = false;
    };
    // The table is taken by value because `seen` is changed in it; each call starts with a fresh
    // one.
    Status record(std::string_view type_name, std::vector<Field> fields) {
        auto c = peek_token();
        // Anything but an object is handed to invalid_type, which also covers the end of the text.
        if (!c || *c != '{') return invalid_type(fmt::format("struct {}", type_name));
        auto ok = object(
            [&](const std::string& key) -> Status {
                for (auto& field : fields) {
                    if (key != field.name) continue;
                    field.seen = true;
                    return field.read();
                }
                return skip_value();
            },
            [&](const std::string& key) -> Status {
                // Refused before the second value is read, so the first is not overwritten. Only
                // keys in the table are checked; an unknown key may be repeated.
                for (const auto& field : fields) {
                    if (key == field.name && field.seen) {
                        // Consumed so that the position counts the white space up to the ':' or
                        // whatever stands in its place.
                        skip_white_space();
                        return error(fmt::format("duplicate field `{}`", field.name));
                    }
                }
                return {};
            });
        if (!ok) return ok;
        // Table order decides, not text order: an empty manifest object is reported as missing
        // `version`, though other required fields are absent too.
        for (const auto& field : fields) {
            if (field.required && !field.seen) return error(shape::missing_field(field.name));
        }
        return {};
    }

    Status end() {
        // White space after the value is accepted. Without this check, text behind the closing '}'
        // would go unnoticed, since `record` stops there.
        if (peek_token()) return peek_error("trailing characters");
        return {};
    }

private:
    std::string_view s_;
    // The next byte to read. It never exceeds the size, which hex4 relies on.
    size_t i_ = 0;
    int depth_ = kDepthLimit;
};

// Joins a value reader to a field's `read`: the target changes only on success, and an error is
// passed on with its position already in the text.
Status assign(Result<std::string> value, std::string& to) {
    if (!value) return fail(value.error());
    to = std::move(*value);
    return {};
}

}  // namespace

Result<BundledManifest> parse_bundled_manifest(std::string_view text) {
    // The lambdas below hold references to `r` and `m`, which is sound because the tables are used
    // only within this call. The manifest is returned only when the whole text was accepted, never
    // half filled.
    Reader r(text);
    BundledManifest m;
    auto& contents = m.contents;

    // Not a `record`, because the keys are free: every key is taken, and each value must be a
    // string.
    auto read_node = [&]() -> Status {
        auto c = r.peek_token();
        if (!c || *c != '{') return r.invalid_type("a map");
        contents.node.clear();
        return r.object([&](const std::string& key) -> Status {
            auto value = r.string_value();
            if (!value) return fail(value.error());
            contents.node[key] = std::move(*value);  // a repeated key keeps its last value
            return {};
        });
    };
    auto read_drumvale = [&]() -> Status {
        return r.record("DrumvaleContent",
                        {{"package", true, [&] { return assign(r.string_value(), contents.drumvale.package); }},
                         {"entry", true, [&] { return assign(r.string_value(), contents.drumvale.entry); }}});
    };
    auto read_docker = [&]() -> Status {
        return r.record("DockerContent",
                        {{"image", true, [&] { return assign(r.string_value(), contents.docker.image); }},
                         {"compose", true, [&] { return assign(r.string_value(), contents.docker.compose); }}});
    };
    // `node` may be left out, which leaves the map empty. The other two are required, though their
    // position in the text is free.
    auto read_contents = [&]() -> Status {
        return r.record("BundledContents",
                        {{"node", false, read_node}, {"drumvale", true, read_drumvale}, {"docker", true, read_docker}});
    };
    auto read_download = [&]() -> Status {
        auto value = r.optional_string();
        if (!value) return fail(value.error());
        m.node_download = std::move(*value);
        return {};
    };

    auto ok = r.record("BundledManifest",
                       {{"version", true, [&] { return assign(r.string_value(), m.version); }},
                        {"created_at", true, [&] { return assign(r.string_value(), m.created_at); }},
                        {"node_version", true, [&] { return assign(r.string_value(), m.node_version); }},
                        {"node_download", false, read_download},
                        {"contents", true, read_contents}});
    if (!ok) return fail(ok.error());
    // Checked last, so an error inside the manifest is reported ahead of text behind it.
    if (auto end = r.end(); !end) return fail(end.error());
    return m;
}

// The order of the assignments is the order of the keys in the output, so moving a line changes
// the written form.
ordered_json manifest_to_json(const BundledManifest& m) {
    ordered_json node = ordered_json::object();
    // These come out sorted by key, as std::map holds them, not in the order of the text that was
    // read.
    for (const auto& [key, value] : m.contents.node) node[key] = value;
    ordered_json drumvale = ordered_json::object();
    drumvale["package"] = m.contents.drumvale.package;
    drumvale["entry"] = m.contents.drumvale.entry;
    ordered_json docker = ordered_json::object();
    docker["image"] = m.contents.docker.image;
    docker["compose"] = m.contents.docker.compose;
    ordered_json contents = ordered_json::object();
    contents["node"] = std::move(node);
    contents["drumvale"] = std::move(drumvale);
    contents["docker"] = std::move(docker);

    ordered_json out = ordered_json::object();
    out["version"] = m.version;
    out["created_at"] = m.created_at;
    out["node_version"] = m.node_version;
    // Both arms are made ordered_json because the conditional needs one common type.
    out["node_download"] = m.node_download ? ordered_json(*m.node_download) : ordered_json(nullptr);
    out["contents"] = std::move(contents);
    return out;
}

}  // namespace kestrun::install

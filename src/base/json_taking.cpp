#include "base/json_taking.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace kestrun {

namespace {

// A long string value: where its quotes are, and its place among the string values.
struct Literal {
    size_t begin = 0;  // the opening quote
    size_t end = 0;    // one past the closing quote
    size_t ordinal = 0;
    size_t size() const { return end - begin; }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The long string values of the text, in order. Outside a string every quote opens one,
// and a string followed by ":" is a member name. A string that never closes leaves the
// text to the parser, which refuses it.
std::vector<Literal> long_string_values(const std::string& text) {
    std::vector<Literal> found;
    size_t values = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        const size_t begin = i;
        for (++i; i < text.size() && text[i] != '"'; ++i)
            if (text[i] == '\\') ++i;
        if (i >= text.size()) return {};
        const size_t end = i + 1;
        size_t next = end;
        while (next < text.size() && is_json_space(text[next])) ++next;
        if (next < text.size() && text[next] == ':') continue;
        if (end - begin >= kTakenStringFrom) found.push_back({begin, end, values});
        ++values;
    }
    return found;
}

int hex4(const char* p) {
    int value = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Decodes a string's characters (between its quotes) to `out`, which may be `in` itself
// or lie before it: nothing decodes longer than it is written, and every byte is read
// before its place can be written. The length written, or nothing for a string the JSON
// reader refuses (a control character, a bad escape, a lone surrogate, bad UTF-8).
std::optional<size_t> decode_string(const char* in, size_t length, char* out) {
    size_t w = 0;
    for (size_t r = 0; r < length;) {
        const char c = in[r];
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out[w++] = c;
            ++r;
            continue;
        }
        if (r + 1 >= length) return std::nullopt;
        const char escape = in[r + 1];
        r += 2;
        char32_t cp = 0;
        switch (escape) {
            case '"': case '\\': case '/': cp = static_cast<char32_t>(escape); break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                const int unit = r + 4 <= length ? hex4(in + r) : -1;
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::nullopt;
                r += 4;
                cp = static_cast<char32_t>(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const int low = r + 6 <= length && in[r] == '\\' && in[r + 1] == 'u' ? hex4(in + r + 2) : -1;
                    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    r += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                }
                break;
            }
            default: return std::nullopt;
        }
        w += encode_utf8(cp, out + w);
    }
    if (!is_valid_utf8(std::string_view(out, w))) return std::nullopt;
    return w;
}

// The limited reader's builder, with each emptied long string value given back its text.
class TakingBuilder : public detail::JsonBuilder<json> {
public:
    TakingBuilder(size_t limit, const std::vector<Literal>& literals, std::vector<std::string>& taken)
        : JsonBuilder(limit), literals_(literals), taken_(taken) {}
    bool string(std::string& value) {
        if (next_ < literals_.size() && literals_[next_].ordinal == seen_) value = std::move(taken_[next_++]);
        ++seen_;
        return JsonBuilder::string(value);
    }

private:
    const std::vector<Literal>& literals_;
    std::vector<std::string>& taken_;
    size_t next_ = 0;  // the next literal to give back
    size_t seen_ = 0;  // string values met so far
};

}  // namespace

Result<json> parse_json_taking(std::string text, std::size_t limit) {
    const auto literals = long_string_values(text);
    if (literals.empty()) return parse_json_limited(text, limit);

    // The document without its long strings, each left as "".
    std::string rest;
    size_t from = 0;
    for (const auto& l : literals) {
        rest.append(text, from, l.begin - from).append("\"\"");
        from = l.end;
    }
    rest.append(text, from);

    size_t largest = 0;
    for (size_t i = 1; i < literals.size(); ++i)
        if (literals[i].size() > literals[largest].size()) largest = i;
    auto refused = [&](const Literal& l) { return fail(fmt::format("invalid string at byte {}", l.begin)); };
    std::vector<std::string> taken(literals.size());
    for (size_t i = 0; i < literals.size(); ++i) {
        if (i == largest) continue;
        const auto& l = literals[i];
        std::string value(l.size() - 2, '\0');
        const auto written = decode_string(text.data() + l.begin + 1, l.size() - 2, value.data());
        if (!written) return refused(l);
        value.resize(*written);
        taken[i] = std::move(value);
    }
    // Last, as it writes over the text from its start: the others are read by now.
    const auto& l = literals[largest];
    const auto written = decode_string(text.data() + l.begin + 1, l.size() - 2, text.data());
    if (!written) return refused(l);
    text.resize(*written);
    taken[largest] = std::move(text);

    TakingBuilder builder(limit, literals, taken);
    if (!json::sax_parse(rest, &builder, json::input_format_t::json, true, false)) {
        if (builder.error.empty()) return fail("invalid JSON");
        return fail(std::move(builder.error));
    }
    return std::move(builder.root);
}

}  // namespace kestrun

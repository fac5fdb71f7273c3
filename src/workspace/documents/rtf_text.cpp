#include "workspace/documents/rtf_text.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/json_text.h"
#include "platform/text.h"

namespace kestrun::workspace {

namespace {

constexpr unsigned kWindows1252 = 1252;
// Groups nested deeper than this share the state of the deepest one kept: a document of
// nothing but braces costs no memory per brace.
constexpr size_t kMaxDepth = 256;
// A control word is at most 32 letters; a longer run of letters is still one word.
constexpr size_t kMaxWordLetters = 32;
constexpr char32_t kReplacement = 0xFFFD;

// The code page of a font's character set (`\fcharsetN`); 0 for the document's own
// (ANSI, default, symbol and every set not listed).
unsigned charset_code_page(int charset) {
    static const std::map<int, unsigned> kCodePages = {
        {77, 10000}, {128, 932},  {129, 949},  {130, 1361}, {134, 936},  {136, 950}, {161, 1253},
        {162, 1254}, {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874},
        {238, 1250}, {254, 437},  {255, 850},
    };
    const auto found = kCodePages.find(charset);
    return found == kCodePages.end() ? 0 : found->second;
}

// Characters named by a control word.
const std::unordered_map<std::string_view, char32_t>& named_characters() {
    static const std::unordered_map<std::string_view, char32_t> kNamed = {
        {"par", U'\n'},       {"line", U'\n'},      {"row", U'\n'},        {"sect", U'\n'},
        {"page", U'\n'},      {"nestrow", U'\n'},   {"tab", U'\t'},        {"cell", U'\t'},
        {"nestcell", U'\t'},  {"emdash", 0x2014},   {"endash", 0x2013},    {"emspace", 0x2003},
        {"enspace", 0x2002},  {"qmspace", 0x2005},  {"bullet", 0x2022},    {"lquote", 0x2018},
        {"rquote", 0x2019},   {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"zwj", 0x200D},
        {"zwnj", 0x200C},     {"zwbo", 0x200B},     {"ltrmark", 0x200E},   {"rtlmark", 0x200F},
    };
    return kNamed;
}

// Destinations whose text is not the document's.
bool skipped_destination(std::string_view word) {
    static constexpr std::array<std::string_view, 26> kSkipped = {
        "colortbl", "stylesheet", "info",       "pict",       "fldinst",  "header",    "footer",
        "headerl",  "headerr",    "headerf",    "footerl",    "footerr",  "footerf",   "listtable",
        "listoverridetable",      "revtbl",     "rsidtbl",    "xmlnstbl", "filetbl",   "themedata",
        "colorschememapping",     "latentstyles", "datastore", "xe",       "tc",       "objdata",
    };
    for (const auto skipped : kSkipped)
        if (word == skipped) return true;
    return false;
}

// The code page of the document's character set word: `\ansi`, `\mac`, `\pc`, `\pca`.
std::optional<unsigned> character_set_code_page(std::string_view word) {
    if (word == "ansi") return kWindows1252;
    if (word == "mac") return 10000;
    if (word == "pc") return 437;
    if (word == "pca") return 850;
    return std::nullopt;
}

struct GroupState {
    int font = -1;             // -1: the document's default font
    int fallback_length = 1;   // `\ucN`: characters after `\uN` that stand in for it
    bool skipped = false;      // no text of the document in here
    bool font_table = false;   // inside `\fonttbl`
};

struct FontCodePages {
    int charset = -1;
    unsigned code_page = 0;  // `\cpgN`, over the character set's
};

class RtfReader {
public:
    RtfReader(std::string_view rtf, size_t max_bytes) : rtf_(rtf), max_bytes_(max_bytes) { groups_.emplace_back(); }

    ToolText read() {
        while (pos_ < rtf_.size() && !cut_) {
            const char c = rtf_[pos_++];
            if (c == '{') {
                open_group();
            } else if (c == '}') {
                close_group();
            } else if (c == '\\') {
                control();
            } else if (c != '\r' && c != '\n') {
                text_byte(static_cast<unsigned char>(c));
            }
        }
        flush();
        return ToolText{std::move(out_), cut_};
    }

private:
    GroupState& state() { return groups_.back(); }

    void open_group() {
        fallback_left_ = 0;
        if (groups_.size() < kMaxDepth) {
            groups_.push_back(groups_.back());
        } else {
            ++beyond_depth_;
        }
    }

    void close_group() {
        fallback_left_ = 0;
        if (beyond_depth_ > 0) {
            --beyond_depth_;
        } else if (groups_.size() > 1) {
            groups_.pop_back();
        }
    }

    // After a backslash: a control word, a `\'hh` byte or a control symbol.
    void control() {
        if (pos_ >= rtf_.size()) return;
        const char c = rtf_[pos_];
        if (ascii_is_alpha(c)) return control_word();
        ++pos_;
        if (c == '\'') return hex_byte();
        if (c == '\r' || c == '\n') return word("par", std::nullopt);
        if (c == '*') {
            state().skipped = true;  // an optional destination: skipped whole
            return;
        }
        if (take_fallback()) return;
        if (c == '\\' || c == '{' || c == '}') return text_byte(static_cast<unsigned char>(c));
        if (c == '~') return character(0x00A0);
        if (c == '_') return character(0x2011);
        // "\-" (an optional hyphen), "\:" and "\|" are no text.
    }

    void control_word() {
        const size_t start = pos_;
        while (pos_ < rtf_.size() && ascii_is_alpha(rtf_[pos_])) ++pos_;
        const auto name = rtf_.substr(start, std::min(pos_ - start, kMaxWordLetters));
        std::optional<int> parameter;
        const bool negative = pos_ < rtf_.size() && rtf_[pos_] == '-';
        if (negative) ++pos_;
        if (pos_ < rtf_.size() && ascii_is_digit(rtf_[pos_])) {
            long long value = 0;
            while (pos_ < rtf_.size() && ascii_is_digit(rtf_[pos_])) {
                value = std::min<long long>(value * 10 + (rtf_[pos_++] - '0'), 1LL << 31);
            }
            parameter = static_cast<int>(std::min<long long>(negative ? -value : value, (1LL << 31) - 1));
        }
        if (pos_ < rtf_.size() && rtf_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word
        word(name, parameter);
    }

    void word(std::string_view name, std::optional<int> parameter) {
        if (name == "bin") {  // binary data: skipped unread, whatever group it is in
            const size_t length = static_cast<size_t>(std::max(parameter.value_or(0), 0));
            pos_ += std::min(length, rtf_.size() - pos_);
            return;
        }
        if (state().font_table) font_table_word(name, parameter);
        if (take_fallback()) return;
        if (document_word(name, parameter)) return;
        if (state().skipped) return;
        if (name == "u" && parameter) return unicode_unit(*parameter);
        const auto& named = named_characters();
        if (const auto found = named.find(name); found != named.end()) character(found->second);
    }

    // The words that set the code pages and fonts, and those that begin a destination.
    bool document_word(std::string_view name, std::optional<int> parameter) {
        auto& s = state();
        const int value = parameter.value_or(0);
        if (name == "ansicpg" && value > 0) {
            document_code_page_ = static_cast<unsigned>(value);
            code_page_named_ = true;
        } else if (const auto page = character_set_code_page(name)) {
            if (!code_page_named_) document_code_page_ = *page;  // `\ansicpgN` names it exactly
        } else if (name == "deff") {
            default_font_ = value;
        } else if (name == "uc") {
            s.fallback_length = std::max(value, 0);
        } else if (name == "f" && !s.font_table) {
            s.font = value;
        } else if (name == "plain") {
            s.font = -1;
        } else if (name == "fonttbl") {
            s.font_table = s.skipped = true;
        } else if (skipped_destination(name)) {
            s.skipped = true;
        } else {
            return false;
        }
        return true;
    }

    void font_table_word(std::string_view name, std::optional<int> parameter) {
        const int value = parameter.value_or(0);
        if (name == "f") defined_font_ = value;
        else if (name == "fcharset") fonts_[defined_font_].charset = value;
        else if (name == "cpg" && value > 0) fonts_[defined_font_].code_page = static_cast<unsigned>(value);
    }

    void hex_byte() {
        int value = 0;
        for (int i = 0; i < 2; ++i) {
            if (pos_ >= rtf_.size() || hex_digit_value(rtf_[pos_]) < 0) return;  // a broken escape is dropped
            value = value * 16 + hex_digit_value(rtf_[pos_++]);
        }
        if (take_fallback()) return;
        text_byte(static_cast<unsigned char>(value));
    }

    // A character of fallback after `\uN` is dropped.
    bool take_fallback() {
        if (fallback_left_ == 0) return false;
        --fallback_left_;
        return true;
    }

    // `\uN`: a UTF-16 unit, the fallback after it skipped.
    void unicode_unit(int value) {
        const auto unit = static_cast<char32_t>(value < 0 ? value + 65536 : value);
        fallback_left_ = state().fallback_length;
        if (unit > 0xFFFF) return;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            flush();
            if (high_surrogate_) append(kReplacement);
            high_surrogate_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (!high_surrogate_) return character(kReplacement);
            const char32_t whole = 0x10000 + ((*high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
            high_surrogate_.reset();
            return character(whole);
        }
        character(unit);
    }

    void text_byte(unsigned char byte) {
        if (take_fallback() || state().skipped) return;
        if (byte < 0x20 && byte != '\t') return;
        const unsigned code_page = current_code_page();
        if (!pending_.empty() && code_page != pending_code_page_) flush();
        pending_code_page_ = code_page;
        pending_.push_back(static_cast<char>(byte));
    }

    void character(char32_t c) {
        if (state().skipped) return;
        flush();
        append(c);
    }

    unsigned current_code_page() const {
        const int font = groups_.back().font < 0 ? default_font_ : groups_.back().font;
        if (const auto found = fonts_.find(font); found != fonts_.end()) {
            if (found->second.code_page != 0) return found->second.code_page;
            if (const auto page = charset_code_page(found->second.charset); page != 0) return page;
        }
        return document_code_page_;
    }

    // The bytes in a row, converted from their code page.
    void flush() {
        if (pending_.empty()) return;
        auto text = platform::code_page_to_utf8(pending_, pending_code_page_);
        if (!text) text = platform::code_page_to_utf8(pending_, document_code_page_);
        if (!text) text = platform::code_page_to_utf8(pending_, kWindows1252);
        if (!text) text = platform::utf8_lossy(pending_);  // the system converts none
        pending_.clear();
        append_text(*text);
    }

    void append(char32_t c) {
        char bytes[4];
        append_text(std::string_view(bytes, encode_utf8(c, bytes)));
    }

    void append_text(std::string_view text) {
        if (high_surrogate_) {  // a first half with no second
            high_surrogate_.reset();
            append(kReplacement);
        }
        if (cut_) return;
        out_.append(text);
        if (out_.size() <= max_bytes_) return;
        out_.resize(max_bytes_);
        out_.resize(out_.size() - utf8_incomplete_tail(out_));
        cut_ = true;
    }

    std::string_view rtf_;
    size_t max_bytes_;
    size_t pos_ = 0;
    std::vector<GroupState> groups_;
    size_t beyond_depth_ = 0;
    std::map<int, FontCodePages> fonts_;
    int defined_font_ = 0;  // the font the font table is describing
    int default_font_ = 0;
    unsigned document_code_page_ = kWindows1252;
    bool code_page_named_ = false;  // by `\ansicpgN`
    int fallback_left_ = 0;
    std::optional<char32_t> high_surrogate_;
    std::string pending_;  // text bytes not yet converted
    unsigned pending_code_page_ = kWindows1252;
    std::string out_;
    bool cut_ = false;
};

}  // namespace

ToolText rtf_to_text(std::string_view rtf, size_t max_bytes) { return RtfReader(rtf, max_bytes).read(); }

}  // namespace kestrun::workspace

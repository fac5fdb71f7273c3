#include "config/channels/credential_urls.h"

#include <algorithm>

#include "base/ascii.h"
#include "config/channels/channel_secrets.h"
#include "platform/text.h"

namespace kestrun::config {

namespace {

bool is_scheme_char(char c) { return ascii_is_alnum(c) || c == '+' || c == '-' || c == '.'; }
bool ends_address(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

bool is_vowel(char c) { return std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos; }

// A piece of a path or an unnamed value that is a credential rather than words of the
// service's own ("services", "open-apis", "incoming-webhooks", "sendMessage"): random
// tokens hold a digit almost always, and a long piece that does not read as words is one.
constexpr size_t kShortestWithDigit = 6;
constexpr size_t kShortestWithout = 16;
bool looks_like_credential(std::string_view piece) {
    const bool shaped = piece.size() >= kShortestWithout || (piece.size() >= kShortestWithDigit && std::ranges::any_of(piece, ascii_is_digit));
    return shaped && !looks_like_words(piece);
}

constexpr size_t kMostTrailingDigits = 2;
constexpr size_t kLongestAcronym = 5;
constexpr size_t kLongestConsonantRun = 5;

// One word of a path as a service names it: letters with at most two digits after them
// ("oauth2", "v10"); in lower case (two letters or more), capitalised (three or more:
// random mixed case splits into pieces like "Kq" and "Rw") or in capitals (two to five, an
// acronym); no run of six consonants. One letter only before digits ("v2").
bool reads_as_word(std::string_view word) {
    size_t letters = word.size();
    while (letters > 0 && ascii_is_digit(word[letters - 1])) --letters;
    const auto digits = word.size() - letters;
    const auto body = word.substr(0, letters);
    if (digits > kMostTrailingDigits || body.empty() || !std::ranges::all_of(body, ascii_is_alpha)) return false;
    if (body.size() == 1) return digits > 0;
    if (std::ranges::all_of(body, ascii_is_upper)) return body.size() <= kLongestAcronym;
    if (!std::ranges::all_of(body.substr(1), ascii_is_lower)) return false;
    if (ascii_is_upper(body[0]) && body.size() < 3) return false;
    size_t run = 0;
    for (const char c : body) {
        run = is_vowel(c) ? 0 : run + 1;
        if (run > kLongestConsonantRun) return false;
    }
    return true;
}

std::vector<std::string_view> split_at_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find_first_of(separators);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

void add_user_info(std::string_view user_info, std::vector<std::string>& found) {
    const auto colon = user_info.find(':');
    // "https://<token>@host" carries a token as the user; "user:password@" the password.
    found.emplace_back(colon == std::string_view::npos ? user_info : user_info.substr(colon + 1));
}

void add_path(std::string_view path, std::vector<std::string>& found) {
    for (const auto segment : split_at_any(path, "/;")) {
        if (!looks_like_credential(segment)) continue;
        found.emplace_back(segment);
        // Telegram's api.telegram.org/bot<token>/…: the token is also printed alone.
        if (ascii_lower(segment.substr(0, 3)) == "bot" && segment.size() > 3 && ascii_is_digit(segment[3]))
            found.emplace_back(segment.substr(3));
    }
}

void add_parameters(std::string_view parameters, std::vector<std::string>& found) {
    for (const auto parameter : split_at_any(parameters, "&;")) {
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos) {
            if (looks_like_credential(parameter)) found.emplace_back(parameter);
            continue;
        }
        const auto value = parameter.substr(equals + 1);
        if (is_credential_member(parameter.substr(0, equals)) || looks_like_credential(value)) found.emplace_back(value);
    }
}

// One address, from its "//" on: authority, path, query, fragment.
void add_address(std::string_view rest, std::vector<std::string>& found) {
    const auto authority_end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) add_user_info(authority.substr(0, at), found);
    if (authority_end == std::string_view::npos) return;
    rest.remove_prefix(authority_end);
    const auto fragment_at = rest.find('#');
    const auto fragment = fragment_at == std::string_view::npos ? std::string_view() : rest.substr(fragment_at + 1);
    rest = rest.substr(0, fragment_at);
    const auto query_at = rest.find('?');
    add_path(rest.substr(0, query_at), found);
    if (query_at != std::string_view::npos) add_parameters(rest.substr(query_at + 1), found);
    add_parameters(fragment, found);
}

}  // namespace

std::vector<std::string_view> words_of(std::string_view name) {
    std::vector<std::string_view> words;
    size_t start = 0;
    const auto end_word = [&](size_t at) {
        if (at > start) words.push_back(name.substr(start, at - start));
        start = at;
    };
    for (size_t at = 0; at < name.size(); ++at) {
        const char c = name[at];
        if (c == '-' || c == '_' || c == '.' || c == '~') {
            end_word(at);
            start = at + 1;
        } else if (at > start && ascii_is_upper(c)) {
            const char before = name[at - 1];
            const bool after_lower = ascii_is_lower(before);
            const bool acronym_ends = ascii_is_upper(before) && at + 1 < name.size() && ascii_is_lower(name[at + 1]);
            if (after_lower || acronym_ends) end_word(at);
        }
    }
    end_word(name.size());
    return words;
}

bool looks_like_words(std::string_view piece) {
    const auto words = words_of(piece);
    return !words.empty() && std::ranges::all_of(words, reads_as_word);
}

std::vector<std::string> url_credentials(std::string_view text) {
    std::vector<std::string> found;
    for (auto marker = text.find("://"); marker != std::string_view::npos; marker = text.find("://", marker + 3)) {
        size_t scheme_start = marker;
        while (scheme_start > 0 && is_scheme_char(text[scheme_start - 1])) --scheme_start;
        while (scheme_start < marker && !ascii_is_alpha(text[scheme_start])) ++scheme_start;  // a scheme starts with a letter
        if (scheme_start == marker) continue;
        const auto from = marker + 3;
        auto end = from;
        while (end < text.size() && !ends_address(text[end])) ++end;
        add_address(text.substr(from, end - from), found);
    }
    std::erase_if(found, [](const std::string& piece) { return piece.empty(); });
    return found;
}

}  // namespace kestrun::config

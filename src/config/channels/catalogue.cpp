/*
 * Checks channel ids, account ids and skill names, and looks up channel labels in a fixed table.
 * Each check returns at its first failed rule, so the order of the rules decides which message the
 * caller sees. The checks share a character test and a length limit, and change nothing they are
 * given.
 */
#include "config/channels/catalogue.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/text.h"

namespace kestrun::config {

namespace {

// Counted in bytes of UTF-8, not characters: 64 two-byte letters fill it.
constexpr size_t kMaxIdentifierBytes = 128;

// Every character is a Unicode letter or digit, '-', '.' or '_'; invalid UTF-8 is not.
bool has_only_identifier_characters(std::string_view text) {
    // The loop has no step of its own; next_code_point moves `i` past what it decoded. Empty text
    // passes, so callers test for that first.
    for (size_t i = 0; i < text.size();) {
        const char32_t c = platform::next_code_point(text, i);
        if (c == platform::kInvalidCodePoint) return false;
        if (c == '-' || c == '.' || c == '_') continue;
        if (!platform::is_unicode_letter_or_digit(c)) return false;
    }
    return true;
}

// A device name of Windows, which no file or folder can be called, with or without
// an extension.
bool is_reserved_device_name(std::string_view value) {
    // Cut at the first dot, so "CON.tar.gz" is compared as "con"; without a dot the whole value is
    // used.
    const auto stem = ascii_lower(value.substr(0, value.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
    // The prefix test above guarantees three bytes. "com10" leaves "10", which is not reserved.
    const std::string_view number = std::string_view(stem).substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    // A superscript digit takes two bytes in UTF-8, so the single-byte test above cannot match it.
    return number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

}  // namespace

std::string channel_label(std::string_view id) {
    for (const auto& row : kChannelCatalogue) {
        if (row.id == id) return std::string(row.label);
    }
    return std::string(id);
}

Status validate_channel(std::string_view id) {
    for (const auto& row : kChannelCatalogue) {
        if (row.id == id) return {};
    }
    return fail(fmt::format("Unsupported channel: {}", id));
}

Status validate_identifier(std::string_view value, std::string_view label) {
    if (value.empty()) return fail(fmt::format("{} cannot be empty", label));
    if (value.size() > kMaxIdentifierBytes) return fail(fmt::format("{} is too long", label));
    if (!has_only_identifier_characters(value)) return fail(fmt::format("{} contains invalid characters", label));
    if (value.ends_with('.')) return fail(fmt::format("{} cannot end with a dot", label));
    if (is_reserved_device_name(value)) return fail(fmt::format("{} is a reserved name", label));
    return {};
}

Status validate_skill_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxIdentifierBytes) return fail("Invalid skill name");
    if (!has_only_identifier_characters(name)) return fail("Skill name contains invalid characters");
    return {};
}

Status validate_channel_account(std::string_view channel, const std::optional<std::string>& account_id) {
    TRY(validate_channel(channel));
    // An absent id is accepted, but one that is present and empty is refused.
    if (account_id) TRY(validate_identifier(*account_id, "account_id"));
    return {};
}

}  // namespace kestrun::config

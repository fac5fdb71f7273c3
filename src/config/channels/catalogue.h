#pragma once
// The panel's fixed channel catalogue and the input checks every channel and skill
// command applies before an id reaches a command line, a configuration key or a path.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::config {

struct CatalogueChannel {
    std::string_view id;
    std::string_view label;
};

// The 11 channels in the order every listing keeps.
inline constexpr std::array<CatalogueChannel, 11> kChannelCatalogue{{
    {"telegram", "Telegram"},
    {"whatsapp", "WhatsApp"},
    {"discord", "Discord"},
    {"slack", "Slack"},
    {"signal", "Signal"},
    {"imessage", "iMessage"},
    {"msteams", "MS Teams"},
    {"googlechat", "Google Chat"},
    {"matrix", "Matrix"},
    {"line", "Line"},
    {"zalo", "Zalo"},
}};

// The catalogue label of a channel id, else the id itself.
std::string channel_label(std::string_view id);

// One of the catalogue ids exactly (case-sensitive), else "Unsupported channel: {id}".
Status validate_channel(std::string_view id);

// 1 to 128 bytes of Unicode letters and digits, '-', '.' and '_'; checks in this order:
// "{label} cannot be empty", "{label} is too long", "{label} contains invalid
// characters". Account ids become folder names and gateway paths, so two more refusals
// follow: "{label} cannot end with a dot" (".", ".." included) and "{label} is a reserved
// name" (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and COM/LPT with a superscript 1-3, in any
// case, alone or before a dot).
Status validate_identifier(std::string_view value, std::string_view label);

// "Invalid skill name" when empty or longer than 128 bytes, "Skill name contains invalid
// characters" for a character outside the identifier set.
Status validate_skill_name(std::string_view name);

// validate_channel, then the account id (when given) under "account_id".
Status validate_channel_account(std::string_view channel, const std::optional<std::string>& account_id);

}  // namespace kestrun::config

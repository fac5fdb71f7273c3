/*
 * Tests the checks that channel, account and skill names must pass before use, and the fixed
 * channel catalogue. Most tests walk a table of inputs and compare a flattened result text, so a
 * wrong message fails just like a wrong verdict. The identifier table is the main specification:
 * it fixes the length limit, the allowed characters and the names refused because of their form.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/channels/catalogue.h"
#include "config/channels/listing.h"

namespace kestrun::config {
namespace {

// Flattens a Status into one string so a table can hold successes and failures in one column;
// error() is read only when the status is false.
std::string outcome(const Status& status) { return status ? "ok" : status.error(); }

// Length counts bytes, not characters: 38 letters plus 30 three-byte characters make 128 and pass,
// one more letter makes 129 and fails. Reserved names match without regard to case and up to the
// first dot, so "Aux.txt" is refused while "console" and "com10" pass. The superscripts ¹ and ³
// count as device digits, but ⁴ does not.
TEST(ValidateIdentifier, LettersAndDigitsOfEveryScriptPassAndTheRestIsRefused) {
    const std::string zero_width_space = "a\u200Bb";
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"bot_1.main-2", "ok"},
        {"客服机器人", "ok"},                  // CJK letters
        {"٣", "ok"},                          // Arabic-Indic digit (Nd)
        {"²", "ok"},                          // superscript two (No)
        {"Ⅻ", "ok"},                          // Roman numeral twelve (Nl)
        {"Ünïcödé", "ok"},
        {std::string(128, 'a'), "ok"},
        {std::string(38, 'a') + "客客客客客客客客客客客客客客客客客客客客客客客客客客客客客客", "ok"},  // 128 bytes
        {"", "account_id cannot be empty"},
        {std::string(129, 'a'), "account_id is too long"},
        {std::string(39, 'a') + "客客客客客客客客客客客客客客客客客客客客客客客客客客客客客客", "account_id is too long"},
        {"a b", "account_id contains invalid characters"},
        {"a/b", "account_id contains invalid characters"},
        {"a\\b", "account_id contains invalid characters"},
        {"bot😀", "account_id contains invalid characters"},
        {zero_width_space, "account_id contains invalid characters"},
        {"a;rm", "account_id contains invalid characters"},
        {std::string("a\xff", 2), "account_id contains invalid characters"},
        {".", "account_id cannot end with a dot"},
        {"..", "account_id cannot end with a dot"},
        {"bot.", "account_id cannot end with a dot"},
        {".hidden", "ok"},
        {"CON", "account_id is a reserved name"},
        {"nul", "account_id is a reserved name"},
        {"Aux.txt", "account_id is a reserved name"},
        {"com0", "account_id is a reserved name"},
        {"LPT9", "account_id is a reserved name"},
        {"com¹", "account_id is a reserved name"},
        {"LPT³.log", "account_id is a reserved name"},
        {"console", "ok"},
        {"com10", "ok"},
        {"lpt", "ok"},
        {"com⁴", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_identifier(c.value, "account_id")), c.expected) << c.value;
    // The second argument is the label that opens the message, so one check serves several fields.
    EXPECT_EQ(outcome(validate_identifier("", "name")), "name cannot be empty");
}

// An empty name and one of 129 bytes share a single text here, unlike the identifier check, which
// tells them apart.
TEST(ValidateSkillName, SameCharactersWithItsOwnTexts) {
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"web-search", "ok"},
        {"日历", "ok"},
        {std::string(128, 's'), "ok"},
        {"", "Invalid skill name"},
        {std::string(129, 's'), "Invalid skill name"},
        {"pdf tools", "Skill name contains invalid characters"},
        {"../x", "Skill name contains invalid characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_skill_name(c.name)), c.expected) << c.name;
}

TEST(ValidateChannel, OnlyTheCatalogueIdsExactly) {
    for (const auto& row : kChannelCatalogue) EXPECT_TRUE(validate_channel(row.id)) << row.id;
    // Matching neither trims nor folds case, and the message echoes the id unchanged, trailing
    // space included.
    for (const char* id : {"Telegram", "telegram ", "kestrun", "", "tele\u200Bgram"}) {
        EXPECT_EQ(outcome(validate_channel(id)), std::string("Unsupported channel: ") + id);
    }
}

TEST(SupportedChannels, CatalogueRowsInOrder) {
    // The dumped text pins the member order too: name comes before label, which a JSON type with
    // sorted keys would reverse.
    const auto rows = supported_channels();
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0].dump(), R"({"name":"telegram","label":"Telegram"})");
    EXPECT_EQ(rows[6].dump(), R"({"name":"msteams","label":"MS Teams"})");
    EXPECT_EQ(rows[7].dump(), R"({"name":"googlechat","label":"Google Chat"})");
    EXPECT_EQ(rows[10].dump(), R"({"name":"zalo","label":"Zalo"})");
}

}  // namespace
}  // namespace kestrun::config

// The masker at its edges: a line made to be slow, secrets too long to take, the
// hexadecimal and UTF-16 shapes of a secret beside ordinary hexadecimal, and many secrets
// that share an end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/secret_scan.h"
#include "shell/secrets.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;

// A line of two megabytes of near-copies of a registered token (the token without its first
// character, repeated word after word, as an agent told to can print it) is masked copy by
// copy, and the scan ends. The bound only keeps a fault from hanging the run: what the scan
// costs is measured in bench/masker-costs. A short token makes many copies.
TEST(SecretsAtTheirEdges, ALineOfNearCopiesIsMaskedInOnePass) {
    constexpr std::string_view kToken = "gZp9XvR4tLw8H";
    ASSERT_TRUE(register_secret(kToken));
    const std::string copy = std::string(kToken.substr(1)) + " ";
    auto line = std::make_shared<std::string>("[gateway] ");
    while (line->size() < 2 * 1024 * 1024) *line += copy;
    // Scanned apart, so that a scan that does not end fails the test rather than hangs it.
    std::promise<std::string> scanned;
    auto scan = scanned.get_future();
    std::thread([line, scanned = std::move(scanned)]() mutable { scanned.set_value(mask_secrets(*line)); }).detach();
    ASSERT_EQ(scan.wait_for(60s), std::future_status::ready) << "the scan of one line took over a minute";
    const auto masked = scan.get();
    const size_t copies = (line->size() - 10) / copy.size();
    std::string expected = "[gateway] ";
    for (size_t i = 0; i < copies; ++i) expected += "******** ";
    EXPECT_EQ(masked, expected);
    // The same near-copies with the line broken between every two of them: each line masked.
    std::string lines, expected_lines;
    for (int i = 0; i < 2000; ++i) {
        lines += copy + "\n";
        expected_lines += "******** \n";
    }
    EXPECT_EQ(mask_secrets(lines), expected_lines);
    unregister_secret(kToken);
}

// A secret longer than any real credential is refused where it enters, with the reason;
// one at the limit is taken and masked.
TEST(SecretsAtTheirEdges, ASecretLongerThanTheLimitIsRefused) {
    std::string megabyte;
    for (size_t i = 0; megabyte.size() < 1024 * 1024; ++i) megabyte += fmt::format("{:x}-", i * 2654435761u);
    const auto refused = register_secret(megabyte);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Secret too long: {} bytes (at most 16384)", megabyte.size()));
    EXPECT_FALSE(register_secret(megabyte.substr(0, kLongestSecretBytes + 1)));
    remember_secret(megabyte);  // from the configuration: not taken either
    EXPECT_EQ(mask_secrets("x " + megabyte.substr(100, 40)), "x " + megabyte.substr(100, 40));

    const auto longest = megabyte.substr(0, kLongestSecretBytes);
    ASSERT_TRUE(register_secret(longest));
    EXPECT_EQ(mask_secrets("key " + longest + " end"), "key ******** end");
    EXPECT_EQ(mask_secrets("key " + longest.substr(5000, 20) + " end"), "key ******** end");
    unregister_secret(longest);
}

// A secret printed as hexadecimal (either case, on its own or inside a longer dump) or as
// UTF-16 (either byte order) is masked; hexadecimal that is no secret's (a SHA-256, an id)
// and text that merely holds the hexadecimal digits of a short piece stay as they are.
TEST(SecretsAtTheirEdges, HexAndUtf16ShapesAreMaskedOrdinaryHexStays) {
    const std::string secret = "Qm7xZp2K-vR9tLw4HnB6";
    ASSERT_TRUE(register_secret(secret));
    const auto hex = [](std::string_view text, const char* format) {
        std::string out;
        for (const unsigned char c : text) out += fmt::format(fmt::runtime(format), static_cast<unsigned>(c));
        return out;
    };
    const auto utf16 = [](std::string_view text, bool little_endian) {
        std::string out;
        for (const char c : text) {
            if (!little_endian) out.push_back('\0');
            out.push_back(c);
            if (little_endian) out.push_back('\0');
        }
        return out;
    };
    const std::string sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"token=" + hex(secret, "{:02x}"), "token=********"},
        {"token=" + hex(secret, "{:02X}") + " sent", "token=******** sent"},
        {"dump 00ff" + hex(secret, "{:02x}") + "0a0d", "dump 00ff********0a0d"},
        {"part " + hex(secret.substr(3, 9), "{:02x}"), "part ********"},
        // The NUL beside each byte of it is its own.
        {utf16("key " + secret + " end", true), utf16("key ", true).substr(0, 7) + "********" + utf16(" end", true)},
        {utf16("key " + secret, false), utf16("key ", false) + "********"},
        {"sha256 " + sha256, "sha256 " + sha256},
        {"id 0x" + hex("Qm7", "{:02x}") + "deadbeef", "id 0x" + hex("Qm7", "{:02x}") + "deadbeef"},
        {"commit 2f1a9c3e5b7d and " + hex("unrelated text", "{:02x}"), "commit 2f1a9c3e5b7d and " + hex("unrelated text", "{:02x}")},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.expected) << c.text;
    unregister_secret(secret);
    EXPECT_EQ(mask_secrets("token=" + hex(secret, "{:02x}")), "token=" + hex(secret, "{:02x}"));
}

// A secret split over two lines is masked alike whether it alone or a hundred secrets that
// share its end are known, and what they share is looked for once: the split edges of a
// common end are in the index once, not once per secret.
TEST(SecretsAtTheirEdges, SecretsSharingAnEndAreLookedForOnce) {
    const std::string ending = "-shared-end-7Qx2Lm";
    const auto secret = [&](int n) { return fmt::format("svc{:03}-R4nd0mP4rt{:02x}", n, n * 37) + ending; };
    const auto index_of = [&](int count) {
        std::vector<Shape> shapes;
        for (int n = 0; n < count; ++n) shapes.push_back({secret(n), ShapeKind::Plain});
        return MaskIndex(shapes);
    };
    const auto one = index_of(1), hundred = index_of(100);
    EXPECT_EQ(hundred.tails.size(), one.tails.size());
    const std::string s = secret(0);
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"key " + s.substr(0, s.size() - 3) + "\n[err] noise\n" + s.substr(s.size() - 3) + " next",
         "key ********\n[err] noise\n******** next"},
        {"[out] " + s.substr(0, 3) + "\n[err] noise\n" + s.substr(3) + " end", "[out] ********\n[err] noise\n******** end"},
        {"no secret -share here", "no secret -share here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_text(c.text, one), c.expected) << c.text;
        EXPECT_EQ(mask_text(c.text, hundred), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace kestrun

/*
 * Encodes bytes three at a time into four symbols and decodes by feeding six bits per symbol into
 * an accumulator that gives up a byte whenever eight are ready. Decoding has two passes over the
 * same core: one strips canonical padding first, the other takes the text as bare symbols, and the
 * second runs only when the first refuses.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kestrun {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet, computed at compile time; -1 marks a byte outside it, hence the
// signed element type.
constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}
constexpr std::array<int8_t, 256> kValues = make_values();

std::string describe_byte(unsigned char c) {
    if (c >= 0x21 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("byte 0x{:02x}", c);
}

// Decodes `symbols` (alphabet characters only, no padding). Refused, in the order met:
// a character outside the alphabet ("=" counts as misplaced padding), a final group of a
// single symbol, spare low bits of the last symbol that are not zero.
Result<std::string> decode_symbols(std::string_view symbols) {
    std::string out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(symbols[i]);
        const int v = kValues[c];
        if (c == '=') return fail(fmt::format("invalid padding at offset {}", i));
        if (v < 0) return fail(fmt::format("invalid character {} at offset {}", describe_byte(c), i));
        // Older bits run off the top of `acc`, which is harmless: only the low `bits` bits are
        // still to be written.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (symbols.size() % 4 == 1) return fail(fmt::format("invalid length {}", symbols.size()));
    // Keeps one spelling per byte string. "QQ" gives 16 and 16, so `acc` is 1040: the byte 65 and
    // four spare zero bits. "QR" gives 1041, the same byte with a spare bit set, and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail(fmt::format("spare bits of the last character at offset {} are not zero", symbols.size() - 1));
    return out;
}

Result<std::string> decode_padded(std::string_view text) {
    if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view symbols = text.substr(0, text.size() - padding);
    // A group of four needs at least two symbols: "A===" or "AB=C" are not canonical.
    if (symbols.size() % 4 == 1) return fail("invalid padding");
    if (padding > 0 && symbols.size() % 4 + padding != 4) return fail("invalid padding");
    return decode_symbols(symbols);
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The unsigned casts matter: a byte from 0x80 up could otherwise be sign-extended and
        // overwrite its neighbours' bits.
        const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One left-over byte makes two symbols and "==", two make three and "=". "A" is 65, which
        // splits into 16 and 16 and gives "QQ==".
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> decode_base64(std::string_view text) {
    if (auto bytes = decode_padded(text)) return bytes;
    // This pass's error replaces the first one's: "QR==" is reported as invalid padding at offset
    // 2, not as spare bits.
    auto bytes = decode_symbols(text);
    if (!bytes) return fail(fmt::format("Base64 decode failed: {}", bytes.error()));
    return bytes;
}

}  // namespace kestrun

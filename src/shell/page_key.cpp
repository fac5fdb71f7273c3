/*
 * Makes page keys and checks their form. Both sides derive their length from kPageKeyBytes, so
 * changing it changes what is made and what is accepted together.
 */
#include "shell/page_key.h"

#include <algorithm>
#include <cstdlib>

#include "base/hex.h"
#include "platform/secure_random.h"

namespace kestrun::shell {

namespace {

constexpr size_t kPageKeyBytes = 32;

}  // namespace

std::string new_page_key() {
    unsigned char bytes[kPageKeyBytes];
    if (!platform::fill_secure_random(bytes)) std::abort();  // no secure randomness: refuse to run
    return to_hex(bytes);
}

bool is_page_key(std::string_view text) {
    // Two digits per byte: 32 bytes give 64.
    return text.size() == 2 * kPageKeyBytes &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace kestrun::shell

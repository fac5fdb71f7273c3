#pragma once
// Bytes as lower-case hexadecimal digits: digests, keys, random tokens.
#include <span>
#include <string>

namespace kestrun {

std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace kestrun

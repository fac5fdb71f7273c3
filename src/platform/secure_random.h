#pragma once
// Secure random bytes from the operating system, without a cryptography library (the
// loopback transport's key is made before any library beyond the core is loaded).
#include <span>

namespace kestrun::platform {

// Fills `out` from the system's secure random source; false when it is unavailable.
bool fill_secure_random(std::span<unsigned char> out);

}  // namespace kestrun::platform

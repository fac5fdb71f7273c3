#pragma once
// The page key: the secret every call of the panel's page carries, made once per window or
// per watchdog (which hands it to each run of a --serve-ui panel) and checked by the host.
#include <string>
#include <string_view>

namespace kestrun::shell {

// 256 bits from the system's secure random source as 64 lower-case hexadecimal digits.
// Without secure randomness the process refuses to run (it aborts).
std::string new_page_key();

// Whether `text` has the form new_page_key makes: exactly 64 lower-case hexadecimal digits.
bool is_page_key(std::string_view text);

}  // namespace kestrun::shell

#pragma once
// Values the product leaves to us (service address, download hosts, identifiers...):
// compiled defaults, each overridable by the environment variable KESTRUN_<NAME>. A few
// settings exist for the tests alone: only a build with the test hooks reads their
// variables, any other build always has their defaults (settings.cpp, kTestSettings).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::settings {

// The value of a setting listed in settings.cpp. A name the table does not list (one made
// at run time, say from a downloaded file's name) reads as absent, an empty value, and is
// logged once; the environment is not asked for it.
std::string get(std::string_view name);

// The compiled default of a listed setting, whatever the environment says (empty for an
// unlisted name).
std::string default_value(std::string_view name);

// Numeric settings. Their text is a whole decimal number: digits only, no sign, no
// blanks, no unit. An override that is not one is malformed and reads as the compiled
// default, never as a part of its text; so does an override of 0 where the caller asks
// IfZero::UseDefault (a wait or a cap of zero would mean nothing there). An unlisted name
// reads as the least value allowed (0, or 1 with IfZero::UseDefault); a listed setting
// without a numeric default is a programming error and aborts.
enum class IfZero { Keep, UseDefault };

// The one parser of numbers given as text (settings, a port on the command line):
// "0" … "18446744073709551615"; nothing for any other text.
std::optional<uint64_t> parse_number(std::string_view text);

// A count or a size.
uint64_t number(std::string_view name, IfZero zero = IfZero::Keep);

// A time limit or a wait in milliseconds (a number beyond the duration's range is
// malformed too).
std::chrono::milliseconds milliseconds(std::string_view name, IfZero zero = IfZero::Keep);

}  // namespace kestrun::settings

#pragma once
// Values the product leaves to us (service address, download hosts, identifiers...):
// compiled defaults, each overridable by the environment variable KESTRUN_<NAME>.
#include <string>
#include <string_view>

namespace kestrun::settings {

// The value of a setting listed in settings.cpp. Asking for an unlisted name is a
// programming error and aborts.
std::string get(std::string_view name);

// The compiled default of a listed setting, whatever the environment says.
std::string default_value(std::string_view name);

}  // namespace kestrun::settings

#pragma once
// The settings the page reads when it loads, handed over by the script interface (both
// transports): the service's base address, the Origin of its requests, the points store.
#include <string>

#include "base/outcome.h"

namespace kestrun::host {

// {"SERVICE_BASE_URL", "APP_ORIGIN", "POINTS_STORE_API_URL"} with their current values.
ordered_json page_settings();

// A script that defines the frozen object `window.__KESTRUN_PAGE_SETTINGS__`.
std::string page_settings_script();

// The http(s) origin of a URL ("https://api.example.com/x" → "https://api.example.com"),
// "" when it is none or carries characters a policy cannot hold.
std::string origin_of(const std::string& url);

}  // namespace kestrun::host

#pragma once
// The desktop's default handlers.
#include <string>

#include "base/outcome.h"

namespace kestrun::platform {

// Hands the URL to the desktop's default handler for its scheme (browser, mail
// program), without any shell. The error is the handler's text.
Status open_with_default_handler(const std::string& url);

}  // namespace kestrun::platform

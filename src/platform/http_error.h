#pragma once
// Shared by the HTTP client's files: a failure of one kind with one text.
#include <string>

#include "platform/http_client.h"

namespace kestrun::platform {

// `text` is both the description and the summary (the client's own rules have one text).
HttpError http_error(HttpFailure kind, std::string text);

}  // namespace kestrun::platform

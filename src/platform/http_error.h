#pragma once
// Shared by the HTTP client's files: a failure of one kind with one text.
#include <optional>
#include <string>

#include "platform/http_client.h"

namespace kestrun::platform {

// `text` is both the description and the summary (the client's own rules have one text).
HttpError http_error(HttpFailure kind, std::string text);

// The refusal of a request whose header fields (or the form part's texts, which become
// header lines of the body) could end their line early: a name or value holding CR, LF
// or NUL, or a name holding ":" or nothing. A value such as a token read from a file
// would otherwise add fields of its own choosing. The text names the field, never its
// value. Every system's exchange asks this before anything is sent.
std::optional<HttpError> refuse_unsafe_fields(const HttpRequest& request);

}  // namespace kestrun::platform

#pragma once
// JSON read from a text the reader owns, for texts of megabytes (a file sent as one
// string value): the text is not copied on its way into the value. nlohmann's reader keeps
// every token twice while it reads it (the decoded string and the raw characters, each
// grown by doubling) and copies nothing less than the whole document; here each long
// string value is decoded in place, the largest of them in the text's own buffer, which
// then becomes that value. What is left, the document without its long strings, is read
// by parse_json_limited.
//
//   Result<json> message = parse_json_taking(std::move(body));   // body's buffer reused
#include <cstddef>
#include <string>

#include "base/json_limits.h"
#include "base/outcome.h"

namespace kestrun {

// String values from this length on (in the text, quotes included) are taken out of the
// text before it is parsed; shorter ones, and member names, are read as usual.
inline constexpr std::size_t kTakenStringFrom = 64 * 1024;

// The value parse_json_limited gives for the same text, or its failure (the message may
// name other places in the text). Never throws.
Result<json> parse_json_taking(std::string text, std::size_t limit = kJsonDepthLimit);

}  // namespace kestrun

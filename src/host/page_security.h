#pragma once
// What every transport adds to the page it serves: the content-security policy and the
// key comparison (the key itself is shell/page_key.h's).
#include <string>
#include <string_view>

#include "host/frontend.h"

namespace kestrun::host {

// script-src 'self' plus the hashes of the page's inline scripts; connect-src limited to
// the page's own origin, the gateway on 127.0.0.1 and the service's base address.
std::string content_security_policy(const EmbeddedFrontend& frontend, std::string_view self_origin);

// Compares without leaking where the texts differ.
bool same_key(std::string_view expected, std::string_view given);

}  // namespace kestrun::host

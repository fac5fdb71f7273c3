#pragma once
// The stored API keys and the API preference in panel-config.json. Keys are stored only
// encrypted beside a short preview; nothing here returns a key or its ciphertext, and
// nothing logs a key, a preview or the secret.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "account/api_key_crypto.h"
#include "account/panel_config.h"
#include "base/outcome.h"

namespace kestrun::account {

// "****" for fewer than 9 bytes; else the first min(n/4, 3) bytes, "...****" and the last
// min(n/4, 4) bytes. A cut never splits a UTF-8 character: the head ends before it and
// the tail starts after it.
std::string make_key_preview(std::string_view key);

// The provider's display name ("openai" -> "OpenAI"); an unknown provider is its own name.
std::string provider_display_name(std::string_view provider);

// A key's createdAt: RFC 3339 in UTC with "+00:00", the fraction written as 0, 3, 6 or 9
// digits.
std::string created_at_text(std::chrono::system_clock::time_point when);

// The view of a stored key that get_user_api_keys answers (no ciphertext).
ordered_json to_api_key_info(const StoredApiKey& key);

// Command bodies.
Status save_user_api_key(std::string_view provider, std::string_view api_key,
                         const std::optional<std::string>& wallet_address, const KeyEncryption& how,
                         std::chrono::system_clock::time_point now);
Status delete_user_api_key(std::string_view key_id);
Result<ordered_json> get_user_api_keys();
Result<std::string> get_api_preference();
Status set_api_preference(std::string_view preference);

}  // namespace kestrun::account

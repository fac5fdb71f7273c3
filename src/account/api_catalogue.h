#pragma once
// The built-in catalogue of supported AI-model APIs, and the integration keys that the
// enabled skills of the gateway configuration still lack. Both answer in table order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::account {

// The nine SupportedApi entries {id, name, provider, description, category, models|null}.
ordered_json builtin_model_catalogue();

// The enabled skills of a gateway configuration document: the names of skills.entries
// (except objects whose `enabled` is the boolean false), then the nine built-ins that
// skills.allowBundled allows (all of them when it lists no text).
std::vector<std::string> enabled_skill_ids(const json& document);

struct IntegrationDisplay {
    std::string_view name;
    std::string_view icon;
};
struct IntegrationSetup {
    std::string_view provider;
    std::string_view provider_name;
    std::string_view url;
};
// The skill's display name and icon; nothing when the skill needs no outside key.
std::optional<IntegrationDisplay> integration_display(std::string_view skill_id);
// The provider whose key the skill needs and the page where it is made.
std::optional<IntegrationSetup> integration_setup_url(std::string_view skill_id);

// MissingApiKey entries {skillId, skillName, skillIcon, requiredProvider, providerName,
// setupUrl}. Errors: those of loading panel-config.json; the gateway configuration's
// errors count as a document without skills.
Result<ordered_json> get_missing_api_keys();

}  // namespace kestrun::account

/*
 * Works out the container's folders and configuration file from environment variables with
 * fallbacks, and reads, sets and deletes members of the token file in that folder. Reading goes
 * straight to the file and is strict: content of the wrong shape yields none. Both writers go
 * through ConfigStore::update with the options from token_store_options, which turn such content
 * into an empty object instead.
 */
#include "config/container_dir.h"

#include "base/json_text.h"
#include "config/config_store.h"
#include "config/state_dir.h"
#include "platform/paths.h"

namespace kestrun::config {

fs::path container_config_dir() {
    if (auto value = platform::env("DRUMVALE_CONFIG_DIR"); value && is_valid_utf8(*value)) {
        return fs::path(*value);
    }
    if (auto home = platform::home_dir()) return *home / ".drumvale";
    if (auto temp = platform::user_temp_dir()) return *temp / ".drumvale";
    // With neither folder known the caller still gets a path, so the function needs no error
    // result.
    return fs::path("/nonexistent/.drumvale");
}

fs::path container_workspace_dir() {
    if (auto value = platform::env("DRUMVALE_WORKSPACE_DIR"); value && is_valid_utf8(*value)) {
        return fs::path(*value);
    }
    return container_config_dir() / "workspace";
}

fs::path container_config_file() { return container_config_dir() / "drumvale.json"; }

bool container_config_is_gateway_config() {
    const auto started = gateway_config_path();
    if (!started) return false;
    const auto file = container_config_file();
    std::error_code ec;
    // equivalent compares the files themselves, but it is no help when one of them does not exist.
    // The comparison of resolved paths below covers that, as weakly_canonical accepts a path whose
    // tail is missing.
    if (fs::equivalent(file, *started, ec)) return true;
    const auto a = fs::weakly_canonical(file, ec);
    if (ec) return false;
    const auto b = fs::weakly_canonical(*started, ec);
    return !ec && a == b;
}

namespace {

fs::path token_file() { return container_config_dir() / ".panel-tokens.json"; }

// The file as an object of texts; none for anything else.
std::optional<json> parse_tokens(std::string_view text) {
    auto document = parse_json_strict<json>(text);
    if (!document || !document->is_object()) return std::nullopt;
    // One member that is not a text rejects the whole document: {"a": "x", "b": 1} gives none even
    // to a caller who wants only "a".
    for (const auto& [key, value] : document->items()) {
        if (!value.is_string()) return std::nullopt;
    }
    return std::move(*document);
}

// The writers' options: a file that does not parse counts as {}, a missing one as null.
StoreOptions<json> token_store_options() {
    StoreOptions<json> options;
    // parse yields only objects, so null can stand for a missing file; remove_container_token
    // depends on the difference.
    options.fresh = nullptr;
    options.parse = [](std::string_view text) -> Result<json> { return parse_tokens(text).value_or(json::object()); };
    options.texts.read = "Failed to read tokens: {}";
    options.texts.create_dir = "Failed to write tokens: {}";
    options.texts.serialise = "Failed to serialize tokens: {}";
    options.texts.write = "Failed to write tokens: {}";
    return options;
}

}  // namespace

std::optional<std::string> read_container_token(std::string_view name) {
    auto bytes = read_bytes(token_file());
    if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return std::nullopt;
    auto document = parse_tokens(**bytes);
    if (!document) return std::nullopt;
    auto it = document->find(name);
    if (it == document->end()) return std::nullopt;
    return it->get<std::string>();
}

Status save_container_token(std::string_view name, std::string_view token) {
    auto options = token_store_options();
    options.if_unreadable = IfUnreadable::StartFresh;
    return ConfigStore::update<json>(
        token_file(),
        [&](json& tokens) -> Result<Change> {
            // A missing file arrives here as null. Replacing it keeps the top level of the file an
            // object.
            if (!tokens.is_object()) tokens = json::object();
            tokens[std::string(name)] = token;
            return Change::Write;
        },
        options);
}

Status remove_container_token(std::string_view name) {
    return ConfigStore::update<json>(
        token_file(),
        [&](json& tokens) -> Result<Change> {
            if (tokens.is_null()) return Change::Keep;  // no file: nothing to write
            // Erasing an absent name does nothing, but the file is written all the same.
            tokens.erase(std::string(name));
            return Change::Write;
        },
        token_store_options());
}

}  // namespace kestrun::config

/*
 * Puts the service token into the gateway's files, or takes it out of them. place_service_token
 * holds the rule for one document, follow_in applies it to one file, and follow_service_token goes
 * through the files that service_token_files lists. The order of that list matters: the
 * configuration comes first, so its failure stops the run before another file is touched.
 * take_service_token registers a token for masking and has to come before any write, while
 * configured_service_token reads the token back.
 */
#include "config/service_token.h"

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/container_dir.h"
#include "config/state_dir.h"
#include "platform/files.h"
#include "shell/secrets.h"

namespace kestrun::config {

namespace {

// The object member `key` of `parent`, or null when either is missing or not an object.
json* object_at(json* parent, const char* key) {
    // Accepting a null parent lets calls nest: whichever level is missing, the outermost call
    // answers null. The lookup uses find, so it adds no member.
    if (parent == nullptr || !parent->is_object()) return nullptr;
    auto it = parent->find(key);
    return it != parent->end() && it->is_object() ? &*it : nullptr;
}

// Sets or removes `holder[key]`; true when that changed the holder.
bool place(json* holder, const char* key, const std::optional<std::string>& token) {
    if (holder == nullptr) return false;
    auto it = holder->find(key);
    if (!token) {
        if (it == holder->end()) return false;
        holder->erase(it);
        return true;
    }
    // An equal text counts as no change, which spares the file a rewrite. A value of another kind,
    // such as null, is overwritten.
    if (it != holder->end() && it->is_string() && it->get_ref<const std::string&>() == *token) return false;
    (*holder)[key] = *token;
    return true;
}

// The token placed in one file; whether that changed it.
Result<bool> follow_in(const fs::path& file, const std::optional<std::string>& token) {
    // Carries the outcome out of the callback, since TRY passes on only the error of the update.
    bool placed = false;
    TRY(ConfigStore::update<json>(file, [&](json& document) -> Result<Change> {
        const auto change = place_service_token(document, token);
        placed = change == Change::Write;
        return change;
    }));
    return placed;
}

// The json.bak copy replaced, under its lock, by the configuration's bytes.
Status copy_config_over(const fs::path& config, const fs::path& backup) {
    const StoreTexts texts;
    const auto target = write_target(backup);
    const auto guard = TRY(lock_file(target, texts));
    // The answer has two layers: an error when reading fails, and an empty value when the file is
    // gone. The bytes are copied unparsed while the backup's lock is held.
    const auto bytes = read_bytes(config);
    if (!bytes) return fail(store_text(texts.read, bytes.error()));
    if (!*bytes) return fail(store_text(texts.read, "the configuration is gone"));
    if (auto replaced = replace_file(target, **bytes); !replaced) return fail(store_text(texts.write, replaced.error()));
    return {};
}

}  // namespace

Change place_service_token(json& document, const std::optional<std::string>& token) {
    json* channel = object_at(object_at(&document, "channels"), "kestrun");
    json* provider = object_at(object_at(object_at(&document, "models"), "providers"), "kestrun");
    json* remote = object_at(object_at(object_at(object_at(&document, "agents"), "defaults"), "memorySearch"), "remote");
    // Only a remote search at the provider's own address carries the service token; one
    // the user pointed elsewhere keeps its own key.
    if (remote != nullptr && (provider == nullptr || !provider->contains("baseUrl") ||
                              remote->value("baseUrl", json()) != (*provider)["baseUrl"])) {
        // With a null holder, place does nothing, so the search's own key survives a removal as
        // well as a renewal.
        remote = nullptr;
    }
    bool changed = place(channel, "jwt", token);
    // place stands left of ||, because the other order would skip it once `changed` is true: a new
    // jwt would then leave the provider's old apiKey in the file.
    changed = place(provider, "apiKey", token) || changed;
    changed = place(remote, "apiKey", token) || changed;
    return changed ? Change::Write : Change::Keep;
}

std::vector<fs::path> service_token_files() {
    std::vector<fs::path> files;
    // A failure to find the path is not passed on; the container's file can still be listed.
    auto config = gateway_config_path();
    if (config) {
        if (platform::path_exists(*config)) files.push_back(*config);
        // Checked apart from the configuration, so a backup is listed even when the configuration
        // itself is missing.
        if (const auto backup = config_backup_path(*config); platform::path_exists(backup)) files.push_back(backup);
    }
    const auto container = container_config_file();
    if (platform::path_exists(container) && !container_config_is_gateway_config()) files.push_back(container);
    return files;
}

Result<TokenFollow> follow_service_token(const std::optional<std::string>& token) {
    TokenFollow follow;
    const auto config = gateway_config_path();
    for (const auto& file : service_token_files()) {
        auto placed = follow_in(file, token);
        if (!placed && config && file == *config) return fail(placed.error());
        if (!placed && config && file == config_backup_path(*config)) {
            // The configuration, when listed, was handled earlier in this loop and already follows
            // the account, so its copy does too. A successful copy counts as a change.
            auto copied = copy_config_over(*config, file);
            placed = copied ? Result<bool>(true) : Result<bool>(fail(copied.error()));
        }
        // The loop goes on after a failure here, and only the first one is named.
        if (placed) follow.changed = follow.changed || *placed;
        else if (follow.left_behind.empty()) follow.left_behind = fmt::format("{} ({})", placed.error(), file.string());
    }
    return follow;
}

}  // namespace kestrun::config

namespace kestrun::config {

Status take_service_token(const std::optional<std::string>& token) {
    if (!token) return {};
    // A token of exactly kLongestSecretBytes still passes.
    if (token->size() > kLongestSecretBytes) {
        return fail(fmt::format("The service token is too long ({} bytes; at most {})", token->size(),
                                kLongestSecretBytes));
    }
    return register_secret(*token);  // never undone: kept for the rest of the panel's run
}

Result<std::optional<std::string>> configured_service_token() {
    json document = TRY(read_gateway_config());
    json* channel = object_at(object_at(&document, "channels"), "kestrun");
    json* provider = object_at(object_at(object_at(&document, "models"), "providers"), "kestrun");
    // The order decides: jwt wins, and one that is missing, empty or not a text falls through to
    // apiKey.
    for (const auto& [holder, key] : {std::pair{channel, "jwt"}, std::pair{provider, "apiKey"}}) {
        if (holder == nullptr) continue;
        const auto it = holder->find(key);
        if (it != holder->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::optional<std::string>();
}

}  // namespace kestrun::config

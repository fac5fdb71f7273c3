/*
 * Turns the settings file into a PanelConfig and back, with an ordered JSON value as the middle
 * form that ConfigStore works on. Text first passes a parser that refuses repeated member names,
 * then a member-by-member check whose errors name the JSON path at fault. Writing starts from the
 * struct alone, so a member the struct does not know is accepted on reading but gone after the
 * next rewrite. Loading and updating share one set of store options and turn the store's value
 * into the struct afterwards.
 */
#include "account/panel_config.h"

#include <set>

#include <fmt/format.h>

#include "base/json_builder.h"
#include "base/json_shape.h"
#include "base/json_text.h"
#include "config/state_dir.h"

namespace kestrun::account {

namespace {

constexpr std::string_view kFileName = "panel-config.json";

// The strict reader's builder, refusing a member name given twice in one object
// (nlohmann itself keeps the last one silently).
class UniqueMembersBuilder : public JsonReaderBuilder<ordered_json> {
    using Base = JsonReaderBuilder<ordered_json>;

public:
    bool start_object(std::size_t size) {
        // One set of names per open object, so `id` may occur in two stored keys but not twice in
        // one. Arrays push nothing: a name belongs to the innermost open object, whose set is the
        // last.
        names_.emplace_back();
        return Base::start_object(size);
    }
    bool end_object() {
        names_.pop_back();
        return Base::end_object();
    }
    bool key(string_t& name) {
        if (!names_.back().insert(name).second) {
            error = fmt::format("duplicate member `{}`", name);
            return false;
        }
        return Base::key(name);
    }

private:
    std::vector<std::set<std::string>> names_;
};

Result<ordered_json> read_unique_members(std::string_view text) {
    UniqueMembersBuilder builder;
    return parse_json_strict_with<ordered_json>(text, builder);
}

// The Plain wording gives just the kind found, such as "a number", so the value itself stays out
// of the message.
Status wrong_type(std::string_view where, const ordered_json& value, std::string_view expected) {
    return fail(shape::invalid_type_at(value, where, expected, shape::Wording::Plain));
}

// A text member: required ones must be there, optional ones keep `out` as it is.
Status take_text(const ordered_json& object, std::string_view member, std::string_view where, bool required,
                 std::string& out) {
    auto it = object.find(member);
    if (it == object.end()) {
        if (required) return fail(shape::missing_member_at(member, where));
        return {};
    }
    const std::string place = fmt::format("{}.{}", where, member);
    // A null is refused too, even for an optional member: only absence leaves `out` alone.
    if (!it->is_string()) return wrong_type(place, *it, "a text");
    out = it->get<std::string>();
    return {};
}

Result<StoredApiKey> stored_key_from_json(const ordered_json& value, const std::string& where) {
    if (!value.is_object()) return fail(wrong_type(where, value, "a stored key object").error());
    StoredApiKey key;
    // The pointers let one loop fill the fields of `key`. The row order decides which error is
    // reported when several members are bad: a first key without `id` and `name` fails with
    // "missing member `id` at `$.api_keys[0]`".
    for (auto [member, required, out] : {std::tuple<std::string_view, bool, std::string*>{"id", true, &key.id},
                                         {"provider", true, &key.provider},
                                         {"name", true, &key.name},
                                         {"encrypted_key", true, &key.encrypted_key},
                                         {"key_preview", false, &key.key_preview},
                                         {"created_at", true, &key.created_at}}) {
        if (auto ok = take_text(value, member, where, required, *out); !ok) return fail(ok.error());
    }
    // Absent and null both mean no value; the written form uses null, so it reads back equal.
    if (auto it = value.find("last_used"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return fail(wrong_type(where + ".last_used", *it, "a text or null").error());
        key.last_used = it->get<std::string>();
    }
    return key;
}

Result<PanelConfig> panel_config_from_json(const ordered_json& value) {
    if (!value.is_object()) return fail(wrong_type("$", value, "an object").error());
    PanelConfig config;
    // Without this member the preference is "", not the default, which stands for a missing file.
    if (auto ok = take_text(value, "api_preference", "$", false, config.api_preference); !ok) return fail(ok.error());
    if (auto it = value.find("api_keys"); it != value.end()) {
        if (!it->is_array()) return fail(wrong_type("$.api_keys", *it, "an array").error());
        for (size_t i = 0; i < it->size(); ++i) {
            auto key = stored_key_from_json((*it)[i], fmt::format("$.api_keys[{}]", i));
            if (!key) return fail(key.error());
            config.api_keys.push_back(std::move(*key));
        }
    }
    return config;
}

config::StoreOptions<ordered_json> store_options() {
    config::StoreOptions<ordered_json> options;
    options.fresh = panel_config_json(default_panel_config());
    // Checks the text and hands the store the normalised written form, with absent optional
    // members filled in, so the later conversion back to a PanelConfig meets a value of the right
    // shape.
    options.parse = [](std::string_view text) -> Result<ordered_json> {
        auto config = parse_panel_config(text);
        if (!config) return fail(config.error());
        return panel_config_json(*config);
    };
    options.texts = {
        .read = "Failed to read panel config: {}",
        .parse = "Failed to parse panel config: {}",
        .create_dir = "Failed to create config directory: {}",
        .serialise = "Failed to write panel config: {}",
        .write = "Failed to write panel config: {}",
    };
    return options;
}

}  // namespace

PanelConfig default_panel_config() { return PanelConfig{std::string(kDefaultApiPreference), {}}; }

Result<PanelConfig> parse_panel_config(std::string_view text) {
    auto value = read_unique_members(text);
    if (!value) return fail(value.error());
    return panel_config_from_json(*value);
}

ordered_json panel_config_json(const PanelConfig& config) {
    ordered_json keys = ordered_json::array();
    for (const auto& key : config.api_keys) {
        ordered_json record;
        record["id"] = key.id;
        record["provider"] = key.provider;
        record["name"] = key.name;
        record["encrypted_key"] = key.encrypted_key;
        record["key_preview"] = key.key_preview;
        record["created_at"] = key.created_at;
        record["last_used"] = key.last_used ? ordered_json(*key.last_used) : ordered_json(nullptr);
        keys.push_back(std::move(record));
    }
    ordered_json out;
    out["api_preference"] = config.api_preference;
    out["api_keys"] = std::move(keys);
    return out;
}

Result<fs::path> panel_config_path() {
    auto dir = config::gateway_state_dir();
    if (!dir) return fail(dir.error());
    return *dir / kFileName;
}

Result<PanelConfig> load_panel_config() {
    auto path = panel_config_path();
    if (!path) return fail(path.error());
    auto value = config::ConfigStore::load<ordered_json>(*path, store_options());
    if (!value) return fail(value.error());
    return panel_config_from_json(*value);
}

Status update_panel_config(const std::function<Result<config::Change>(PanelConfig&)>& modify) {
    auto path = panel_config_path();
    if (!path) return fail(path.error());
    return config::ConfigStore::update<ordered_json>(
        *path,
        [&](ordered_json& value) -> Result<config::Change> {
            auto config = panel_config_from_json(value);
            if (!config) return fail(config.error());
            auto change = modify(*config);
            // `modify` works on a separate PanelConfig, so its edits reach the store's value only
            // on Change::Write; with another answer or an error they are dropped with `config`.
            if (change && *change == config::Change::Write) value = panel_config_json(*config);
            return change;
        },
        store_options());
}

}  // namespace kestrun::account

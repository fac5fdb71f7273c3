#include "shell/command_table.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

namespace kestrun {

Param text(std::string key) { return {std::move(key), Kind::Text, true, {}}; }
Param opt_text(std::string key) { return {std::move(key), Kind::Text, false, {}}; }
Param boolean(std::string key) { return {std::move(key), Kind::Bool, true, {}}; }
Param opt_bool(std::string key) { return {std::move(key), Kind::Bool, false, {}}; }
Param u16(std::string key) { return {std::move(key), Kind::U16, true, {}}; }
Param opt_u16(std::string key) { return {std::move(key), Kind::U16, false, {}}; }
Param u32(std::string key) { return {std::move(key), Kind::U32, true, {}}; }
Param opt_u32(std::string key) { return {std::move(key), Kind::U32, false, {}}; }
Param u64(std::string key) { return {std::move(key), Kind::U64, true, {}}; }
Param opt_u64(std::string key) { return {std::move(key), Kind::U64, false, {}}; }
Param text_list(std::string key) { return {std::move(key), Kind::TextList, true, {}}; }
Param opt_text_list(std::string key) { return {std::move(key), Kind::TextList, false, {}}; }
Param any(std::string key) { return {std::move(key), Kind::Any, true, {}}; }
Param opt_any(std::string key) { return {std::move(key), Kind::Any, false, {}}; }
Param structured(std::string key, ShapeCheck shape, bool required) {
    return {std::move(key), Kind::Structured, required, std::move(shape)};
}

// ---- Args -------------------------------------------------------------------------

bool Args::has(std::string_view key) const { return values_.contains(key); }

const json& Args::value(std::string_view key) const {
    static const json null_value;
    auto it = values_.find(key);
    return it == values_.end() ? null_value : *it;
}

std::string Args::text(std::string_view key) const { return value(key).get<std::string>(); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}

bool Args::boolean(std::string_view key) const { return value(key).get<bool>(); }

std::optional<bool> Args::opt_bool(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

uint64_t Args::number(std::string_view key) const { return value(key).get<uint64_t>(); }

std::optional<uint64_t> Args::opt_number(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

std::vector<std::string> Args::texts(std::string_view key) const {
    if (!has(key)) return {};
    return value(key).get<std::vector<std::string>>();
}

// ---- Table ------------------------------------------------------------------------

void CommandTable::add(CommandSpec spec) {
    auto name = spec.name;
    if (!commands_.emplace(name, std::move(spec)).second) {
        std::fprintf(stderr, "command %s registered twice\n", name.c_str());
        std::abort();
    }
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        register_all_commands(t);
        return t;
    }();
    return table;
}

// ---- Decoding ---------------------------------------------------------------------

namespace {

// How the JSON reader names a value it did not expect.
std::string describe_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::array: return "sequence";
        default: return "map";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

Status check_unsigned(const json& v, uint64_t max, std::string_view name) {
    if (!v.is_number_integer()) return fail(invalid_type(v, name));  // floats, texts, ...
    const bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= max
                                             : v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max;
    if (fits) return {};
    return fail(fmt::format("invalid value: {}, expected {}", describe_value(v), name));
}

Status check_kind(const Param& p, const json& v) {
    switch (p.kind) {
        case Kind::Text:
            if (v.is_string()) return {};
            return fail(invalid_type(v, "a string"));
        case Kind::Bool:
            if (v.is_boolean()) return {};
            return fail(invalid_type(v, "a boolean"));
        case Kind::U16: return check_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16");
        case Kind::U32: return check_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
        case Kind::U64: return check_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
        case Kind::TextList:
            if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
            for (const auto& item : v) {
                if (!item.is_string()) return fail(invalid_type(item, "a string"));
            }
            return {};
        case Kind::Any: return {};
        case Kind::Structured: return p.shape ? p.shape(v) : Status{};
    }
    return {};
}

}  // namespace

Result<Args> decode_args(const CommandSpec& spec, const json& raw, bool bytes_payload) {
    json decoded = json::object();
    for (const auto& p : spec.params) {
        auto invalid = [&](const std::string& reason) {
            return fail(fmt::format("invalid args `{}` for command `{}`: {}", p.key, spec.name, reason));
        };
        if (bytes_payload) {
            return invalid(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       spec.name, p.key));
        }
        const json* v = nullptr;
        if (raw.is_object()) {
            if (auto it = raw.find(p.key); it != raw.end()) v = &*it;
        }
        if (v == nullptr) {
            if (p.required) return invalid(fmt::format("command {} missing required key {}", spec.name, p.key));
            continue;
        }
        if (v->is_null() && !p.required) continue;  // optional and null: absent
        if (auto ok = check_kind(p, *v); !ok) return invalid(ok.error());
        decoded[p.key] = *v;
    }
    return Args(std::move(decoded));
}

}  // namespace kestrun

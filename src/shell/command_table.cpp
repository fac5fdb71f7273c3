/*
 * Keeps the commands the interface can call and decodes a call's JSON arguments against the
 * parameters a command declares. The small helpers build the Params of a CommandSpec, add stores
 * it and find returns it by name. decode_args checks each declared key by its kind and moves it
 * into an Args, whose typed accessors rely on that check and do not repeat it. Start tasks live in
 * the same table and run one after another, on the calling thread or together as one pool task.
 */
#include "shell/command_table.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>

#include "base/json_shape.h"
#include "platform/task_pool.h"

namespace kestrun {

Param text(std::string key) { return {std::move(key), Kind::Text, true, {}}; }
// The opt_ forms differ only in the required flag: decode_args leaves their key out when it is
// missing or null, where a required key would be refused or checked by its kind.
Param opt_text(std::string key) { return {std::move(key), Kind::Text, false, {}}; }
Param boolean(std::string key) { return {std::move(key), Kind::Bool, true, {}}; }
Param opt_bool(std::string key) { return {std::move(key), Kind::Bool, false, {}}; }
Param u16(std::string key) { return {std::move(key), Kind::U16, true, {}}; }
Param opt_u16(std::string key) { return {std::move(key), Kind::U16, false, {}}; }
Param opt_u32(std::string key) { return {std::move(key), Kind::U32, false, {}}; }
Param u64(std::string key) { return {std::move(key), Kind::U64, true, {}}; }
Param opt_u64(std::string key) { return {std::move(key), Kind::U64, false, {}}; }
Param text_list(std::string key) { return {std::move(key), Kind::TextList, true, {}}; }
Param opt_text_list(std::string key) { return {std::move(key), Kind::TextList, false, {}}; }
Param any(std::string key) { return {std::move(key), Kind::Any, true, {}}; }
Param structured(std::string key, ShapeCheck shape, bool required) {
    return {std::move(key), Kind::Structured, required, std::move(shape)};
}

// ---- Args -------------------------------------------------------------------------

bool Args::has(std::string_view key) const { return values_.contains(key); }

const json& Args::value(std::string_view key) const {
    // Static, so that the reference returned for an absent key stays valid after the call.
    static const json null_value;
    auto it = values_.find(key);
    return it == values_.end() ? null_value : *it;
}

// The typed read throws on null, which is what value gives for an absent key. For an optional
// parameter, ask has first or use the opt_ accessor.
std::string Args::text(std::string_view key) const { return value(key).get<std::string>(); }

std::string_view Args::text_view(std::string_view key) const { return value(key).get_ref<const std::string&>(); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}

bool Args::boolean(std::string_view key) const { return value(key).get<bool>(); }

std::optional<bool> Args::opt_bool(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

// All integer kinds come back as 64 bits. The narrower widths are looked at only in check_kind, so
// a body that converts to uint16_t relies on that step.
uint64_t Args::number(std::string_view key) const { return value(key).get<uint64_t>(); }

std::optional<uint64_t> Args::opt_number(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

std::vector<std::string> Args::texts(std::string_view key) const {
    // An absent list and an empty one look the same here; has tells them apart.
    if (!has(key)) return {};
    return value(key).get<std::vector<std::string>>();
}

// ---- Table ------------------------------------------------------------------------

void CommandTable::add(CommandSpec spec) {
    // Copied first because emplace may already have consumed spec when the name turns out to be
    // taken, and the message still needs it.
    auto name = spec.name;
    if (!commands_.emplace(name, std::move(spec)).second) {
        std::fprintf(stderr, "command %s registered twice\n", name.c_str());
        std::abort();
    }
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    // The map compares with std::less<>, so the lookup needs no temporary string. The returned
    // pointer stays valid when more commands are added, as a std::map does not move its elements.
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    // Sorted by name, as the map keeps them, not in the order of registration.
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

void run_start_tasks(const CommandTable& table) {
    for (const auto& task : table.start_tasks()) {
        try {
            task.run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Panel] start task %s failed: %s\n", task.name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "[Panel] start task %s failed: unknown exception\n", task.name.c_str());
        }
    }
}

void run_start_tasks_in_background(const CommandTable& table) {
    if (table.start_tasks().empty()) return;
    platform::TaskPool::shared().submit([&table] { run_start_tasks(table); });
}

// ---- Decoding ---------------------------------------------------------------------

namespace {

// Uses a decoding reader as a mere check: the decoded value is dropped and only the error kept.
// The Args accessors read the value again later.
template <class T>
Status checked(const Result<T>& value) {
    if (!value) return fail(value.error());
    return {};
}

Status check_kind(const Param& p, const json& v) {
    switch (p.kind) {
        case Kind::Text: return shape::expect_string(v);
        case Kind::Bool: return checked(shape::read_bool(v));
        case Kind::U16: return checked(shape::read_integer<uint16_t>(v));
        case Kind::U32: return checked(shape::read_integer<uint32_t>(v));
        case Kind::U64: return checked(shape::read_integer<uint64_t>(v));
        case Kind::TextList: return checked(shape::read_strings(v));
        case Kind::Any: return {};
        // A structured parameter registered without a shape check accepts any value.
        case Kind::Structured: return p.shape ? p.shape(v) : Status{};
    }
    return {};
}

}  // namespace

Result<Args> decode_args(const CommandSpec& spec, json raw, bool bytes_payload) {
    // Starts empty and receives declared keys only, so extra members of the call's object are
    // ignored without an error and never reach a body.
    json decoded = json::object();
    for (const auto& p : spec.params) {
        auto invalid = [&](const std::string& reason) {
            return fail(fmt::format("invalid args `{}` for command `{}`: {}", p.key, spec.name, reason));
        };
        // Tested inside the loop, so a bytes payload is refused at the first declared parameter,
        // even an optional one, while a command without parameters accepts it.
        if (bytes_payload) {
            return invalid(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       spec.name, p.key));
        }
        // A required key may be null (and is then refused by its kind); an optional one
        // missing or null is absent.
        const json* v = p.required ? shape::find_member(raw, p.key) : shape::optional_member(raw, p.key);
        if (v == nullptr) {
            if (p.required) return invalid(fmt::format("command {} missing required key {}", spec.name, p.key));
            continue;
        }
        // Must come before the move below: v points into raw, and moving the member out leaves
        // nothing there to check.
        if (auto ok = check_kind(p, *v); !ok) return invalid(ok.error());
        decoded[p.key] = std::move(raw[p.key]);  // a file's text is handed on, not copied
    }
    return Args(std::move(decoded));
}

}  // namespace kestrun

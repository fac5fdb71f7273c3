/*
 * Turns the capability JSON into lookup tables and decides from them whether a page's call may run
 * and which URLs and paths it may reach. parse_capability builds the tables; check_host_call looks
 * a name up in them, matches the caller and returns the patterns that apply, joined into one
 * scope. check_url_scope and resolve_scoped_path test a value against such a scope through the
 * same glob. In both the call check and the scope checks a matching deny beats any allow, and an
 * empty allow list admits nothing. No state is kept between calls, but path answers depend on the
 * file system at that moment.
 */
#include "base/ascii.h"
#include "host/capability.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/paths.h"
#include "platform/text.h"

namespace kestrun::host {

namespace fs = std::filesystem;

namespace {

// Anything but an array gives an empty list, and entries that are not strings are dropped without
// an error.
std::vector<std::string> strings_of(const json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& v : value)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

Scope scope_of(const json& value) {
    return {strings_of(value.value("allow", json::array())), strings_of(value.value("deny", json::array()))};
}

// "*" is a wildcard only as the whole pattern; "main*" would match just a label spelled that way.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& p : patterns)
        if (p == "*" || p == label) return true;
    return false;
}

// Locality must be equal, so a grant for remote pages does not cover the local one either. After
// that a window or a web view match is enough; with both lists empty the grant matches nobody.
bool grant_matches(const Grant& grant, const Caller& caller) {
    if (grant.local != caller.local) return false;
    return label_matches(grant.windows, caller.window) || label_matches(grant.webviews, caller.webview);
}

// Glob with "*" (no "/") and "**" (anything).
bool glob(std::string_view p, std::string_view v) {
    while (!p.empty()) {
        // Tested before the single star, which would otherwise take the first character of "**"
        // and stop at a slash.
        if (p.starts_with("**")) {
            std::string_view rest = p.substr(2);
            for (size_t i = 0; i <= v.size(); ++i)
                if (glob(rest, v.substr(i))) return true;
            return false;
        }
        if (p.front() == '*') {
            std::string_view rest = p.substr(1);
            for (size_t i = 0; i <= v.size(); ++i) {
                if (glob(rest, v.substr(i))) return true;
                if (i < v.size() && v[i] == '/') return false;
            }
            return false;
        }
        if (v.empty() || p.front() != v.front()) return false;
        p.remove_prefix(1);
        v.remove_prefix(1);
    }
    // The whole value must be used up; a pattern that fits only the beginning does not match.
    return v.empty();
}

// weakly_canonical, also following links whose target does not exist (yet), so a
// dangling link cannot point a later write outside the scope.
std::optional<fs::path> resolve_path(fs::path path) {
    // Each round follows one link and canonicalises again, since the target may contain further
    // links. The limit ends a chain that never settles, and the path then counts as unresolvable.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(path, ec);
        if (ec) return std::nullopt;
        fs::path prefix;
        bool followed = false;
        for (auto it = canonical.begin(); it != canonical.end(); ++it) {
            prefix /= *it;
            if (!fs::is_symlink(fs::symlink_status(prefix, ec))) continue;
            fs::path target = fs::read_symlink(prefix, ec);
            if (ec) return std::nullopt;
            // A relative target counts from the folder holding the link. With /data/out linking to
            // ../gone, /data/out/x becomes /data/../gone/x, which the next round reduces to
            // /gone/x.
            if (target.is_relative()) target = prefix.parent_path() / target;
            for (auto rest = std::next(it); rest != canonical.end(); ++rest) target /= *rest;
            path = target;
            followed = true;
            break;
        }
        if (!followed) return canonical;
    }
    return std::nullopt;
}

}  // namespace

Result<Capability> parse_capability(const json& document) {
    if (!document.is_object() || !document.contains("allow") || !document["allow"].is_array())
        return fail("capability list has no allow table");
    Capability capability;
    Grant base;
    base.windows = strings_of(document.value("windows", json::array()));
    base.webviews = strings_of(document.value("webviews", json::array()));
    // A missing context means local; any other value makes these grants match only callers that
    // are not local.
    base.local = document.value("context", std::string("local")) == "local";
    auto read_table = [&](const json& table, auto& into) -> Status {
        for (const auto& entry : table) {
            if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string())
                return fail("capability entry without a key");
            std::vector<Grant> grants;
            // An entry without "grants" gets one grant with the base labels and no scope. An
            // explicit empty array gives none, so the key exists but matches no caller.
            const json extra = entry.value("grants", json::array({json::object()}));
            for (const auto& g : extra) {
                Grant grant = base;
                if (g.is_object() && g.contains("scope")) grant.scope = g["scope"].get<int>();
                grants.push_back(grant);
            }
            into[entry["key"].get<std::string>()] = std::move(grants);
        }
        return {};
    };
    TRY(read_table(document["allow"], capability.allowed));
    TRY(read_table(document.value("deny", json::array()), capability.denied));
    const json command_scopes = document.value("command_scopes", json::array());
    for (const auto& s : command_scopes)
        capability.command_scopes[s.at("id").get<int>()] = scope_of(s);
    // Held in a named variable because items() refers to the object, and a temporary would be gone
    // before the loop body runs.
    const json global_scopes = document.value("global_scopes", json::object());
    for (const auto& [module, s] : global_scopes.items()) capability.global_scopes[module] = scope_of(s);
    for (const auto& key : strings_of(document.value("functionless_keys", json::array())))
        capability.functionless_keys.insert(key);
    return capability;
}

std::optional<std::pair<std::string, std::string>> split_host_function(std::string_view name) {
    if (!name.starts_with("plugin:")) return std::nullopt;
    auto rest = name.substr(7);
    auto bar = rest.find('|');
    // Both halves must be non-empty. The first bar splits, so "plugin:a|b|c" gives "a" and "b|c".
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    return std::pair{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

Result<GrantedCall> check_host_call(const Capability& capability, std::string_view name, const Caller& caller) {
    auto not_allowed = [&] { return fail(fmt::format("Command {} not allowed by ACL", name)); };
    auto parts = split_host_function(name);
    if (!parts) return not_allowed();
    if (auto denied = capability.denied.find(name); denied != capability.denied.end())
        for (const auto& grant : denied->second)
            if (grant_matches(grant, caller)) return not_allowed();
    auto allowed = capability.allowed.find(name);
    if (allowed == capability.allowed.end()) return not_allowed();
    GrantedCall call{parts->first, parts->second, {}};
    bool matched = false;
    // No early exit: every matching grant adds its patterns. One without a scope id, or with an
    // unknown id, still permits the call but adds nothing.
    for (const auto& grant : allowed->second) {
        if (!grant_matches(grant, caller)) continue;
        matched = true;
        if (!grant.scope) continue;
        if (auto s = capability.command_scopes.find(*grant.scope); s != capability.command_scopes.end()) {
            call.scope.allow.insert(call.scope.allow.end(), s->second.allow.begin(), s->second.allow.end());
            call.scope.deny.insert(call.scope.deny.end(), s->second.deny.begin(), s->second.deny.end());
        }
    }
    if (!matched) return not_allowed();
    // Appended after the command scopes, so resolve_scoped_path, which takes the first fitting
    // allow pattern as root, tries the global ones last.
    if (auto g = capability.global_scopes.find(call.module); g != capability.global_scopes.end()) {
        call.scope.allow.insert(call.scope.allow.end(), g->second.allow.begin(), g->second.allow.end());
        call.scope.deny.insert(call.scope.deny.end(), g->second.deny.begin(), g->second.deny.end());
    }
    return call;
}

Status check_url_scope(const Scope& scope, std::string_view url) {
    // Schemes are case-insensitive: compare on a copy with a lower-case scheme.
    std::string value(url);
    auto colon = value.find(':');
    if (colon != std::string::npos)
        for (size_t i = 0; i < colon; ++i) value[i] = ascii_lower_char(value[i]);
    auto fits = [&](const std::vector<std::string>& patterns) {
        for (const auto& p : patterns)
            if (glob(p, value)) return true;
        return false;
    };
    bool host_present = value.find("://") != std::string::npos && value.size() > value.find("://") + 3;
    if (!host_present || !fits(scope.allow) || fits(scope.deny))
        return fail(fmt::format("url not allowed on the configured scope: {}", url));
    return {};
}

Result<ScopedPath> resolve_scoped_path(const Scope& scope, std::string_view path) {
    auto forbidden = [&] { return fail(fmt::format("forbidden path: {}", path)); };
    fs::path given{std::string(path)};
    // A NUL would end the path early in system calls, so the file opened would differ from the
    // text checked.
    if (path.empty() || path.find('\0') != std::string_view::npos || !given.is_absolute()) return forbidden();
    auto resolved = resolve_path(given);
    if (!resolved) return forbidden();
    const fs::path canonical = *resolved;
    const auto home = platform::home_dir();
    auto expand = [&](const std::string& pattern) -> std::optional<std::string> {
        if (!pattern.starts_with("$HOME")) return pattern;
        if (!home) return std::nullopt;
        return home->string() + pattern.substr(5);
    };
    // The canonical folder of the first pattern the path fits, if any.
    auto fits = [&](const std::vector<std::string>& patterns) -> std::optional<fs::path> {
        for (const auto& p : patterns) {
            auto expanded = expand(p);
            if (!expanded) continue;
            // The folder part of a pattern is canonicalised like the path (a linked home).
            std::string pattern = *expanded;
            std::string suffix;
            // Only the part before the first wildcard's component names a real folder to resolve:
            // "/d/rep*.txt" splits into "/d" and "/rep*.txt".
            auto star = pattern.find('*');
            if (star != std::string::npos) {
                auto slash = pattern.rfind('/', star);
                suffix = pattern.substr(slash);
                pattern = pattern.substr(0, slash);
            }
            auto folder = resolve_path(fs::path(pattern));
            if (!folder) continue;
            if (glob(folder->string() + suffix, canonical.string())) return *folder;
        }
        return std::nullopt;
    };
    auto root = fits(scope.allow);
    if (!root || fits(scope.deny)) return forbidden();
    auto below = canonical.lexically_relative(*root);
    // lexically_relative gives "." for equal paths, which callers see as an empty path. An empty
    // result for unequal paths means no relative form exists, and is refused next.
    if (below == ".") below.clear();
    if (below.empty() && canonical != *root) return forbidden();
    for (const auto& part : below)
        if (part == "..") return forbidden();
    return ScopedPath{canonical, *root, below};
}

}  // namespace kestrun::host

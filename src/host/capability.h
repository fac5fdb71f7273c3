#pragma once
// Which host functions ("plugin:<module>|<function>") the page may call, resolved from the
// capability list in manifest/capability.json, and the check made before every such call.
// The application's own commands are not host functions and are never checked here.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::host {

struct Grant {
    std::vector<std::string> windows;   // label patterns; "*" matches any label
    std::vector<std::string> webviews;  // label patterns
    bool local = true;                  // only the embedded front end matches
    std::optional<int> scope;           // command scope id
};

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct Capability {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // sorted by key
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::map<int, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;  // by module
    std::set<std::string, std::less<>> functionless_keys;     // grant nothing callable
};

// Who calls: the window's and web view's labels, and whether the page is the local
// front end (our private scheme or the loopback transport's page).
struct Caller {
    std::string window = "main";
    std::string webview = "main";
    bool local = true;
};

// Parses the capability list (the JSON of manifest/capability.json).
Result<Capability> parse_capability(const json& document);

// "plugin:<module>|<function>" → {module, function}; nothing for other names.
std::optional<std::pair<std::string, std::string>> split_host_function(std::string_view name);

// The scope that applies to a granted call: the module's global scope joined with the
// command scopes of the grants that matched.
struct GrantedCall {
    std::string module;
    std::string function;
    Scope scope;
};

// The access check: "Command {name} not allowed by ACL" when no grant matches the caller.
Result<GrantedCall> check_host_call(const Capability& capability, std::string_view name, const Caller& caller);

// The URL scope of a fetch: "url not allowed on the configured scope: {url}".
Status check_url_scope(const Scope& scope, std::string_view url);

// The path scope of file access. Patterns may start with "$HOME"; "dir/**" allows what
// lies below dir. The path must be absolute; it is canonicalised (links of the existing
// part resolved, "." and ".." removed) and the canonical form is what must fit.
// "forbidden path: {path}" otherwise. The answer is the canonical path and where it lies:
// the canonical folder of the allowed pattern it fits (the scope's root) and the path
// below that root ("" for the root itself). The file functions reach the path from the
// root one folder at a time (host/file_scope.h).
struct ScopedPath {
    std::filesystem::path canonical;
    std::filesystem::path root;
    std::filesystem::path below;
};
Result<ScopedPath> resolve_scoped_path(const Scope& scope, std::string_view path);

}  // namespace kestrun::host

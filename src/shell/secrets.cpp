#include "shell/secrets.h"

#include <map>
#include <mutex>
#include <set>

namespace kestrun {

namespace {

// Longest first; a count per value, so two owners of one value unregister independently.
struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};

struct Holders {
    int owners = 0;           // register_secret calls not yet undone
    bool remembered = false;  // remember_secret: kept for good
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Holders, LongestFirst> values;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void register_secret(std::string_view value) {
    if (value.size() < kShortestSecret) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.values[std::string(value)].owners;
}

void unregister_secret(std::string_view value) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.values.find(std::string(value));
    if (it == r.values.end()) return;
    if (it->second.owners > 0) --it->second.owners;
    if (it->second.owners == 0 && !it->second.remembered) r.values.erase(it);
}

void remember_secret(std::string_view value) {
    if (value.size() < kShortestSecret) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.values[std::string(value)].remembered = true;
}

std::string mask_secrets(std::string_view text) {
    std::string out(text);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [value, holders] : r.values) {
        for (auto at = out.find(value); at != std::string::npos; at = out.find(value, at + kSecretMask.size()))
            out.replace(at, value.size(), kSecretMask);
    }
    return out;
}

}  // namespace kestrun

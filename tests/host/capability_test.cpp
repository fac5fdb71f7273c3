/*
 * Checks which host functions the app's capability grants, to which callers, and how far the
 * attached scopes reach. The capability comes from one app context built from the embedded
 * frontend and is shared read-only between the tests. A granted check_host_call yields a scope,
 * which the URL and path tests pass on to check_url_scope and resolve_scoped_path. The last test
 * builds a context through the startup-thread function and pins its fields.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/app_context.h"
#include "host/capability.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;

// Built on the first call and kept for the whole run. The lambda returns a copy of the capability,
// because the context it comes from is destroyed when the lambda ends.
const Capability& capability() {
    static const Capability c = [] {
        auto context = build_app_context(embedded_frontend());
        EXPECT_TRUE(context) << context.error();
        return context->capability;
    }();
    return c;
}

TEST(Capability, EveryGrantedKeyPassesFromMainAndLocalContentOnly) {
    const auto& cap = capability();
    // This total equals the sum of the per-module counts in the next test, so a grant added or
    // removed changes both.
    ASSERT_EQ(cap.allowed.size(), 132u);
    for (const auto& [key, grants] : cap.allowed) {
        // Against this accepted caller, each of the two others differs in one respect: remote
        // content, or another window's labels. Either difference alone is enough for a refusal.
        EXPECT_TRUE(check_host_call(cap, key, {"main", "main", true})) << key;
        auto remote = check_host_call(cap, key, {"main", "main", false});
        ASSERT_FALSE(remote) << key;
        EXPECT_EQ(remote.error(), "Command " + key + " not allowed by ACL");
        EXPECT_FALSE(check_host_call(cap, key, {"other", "other", true})) << key;
    }
}

TEST(Capability, GrantCountsPerArea) {
    std::map<std::string, int> per_module;
    // The part between "plugin:" and "|" is the module: "plugin:deep-link|get_current" counts for
    // "deep-link".
    for (const auto& [key, grants] : capability().allowed) per_module[split_host_function(key)->first]++;
    const std::map<std::string, int> expected{{"app", 7},     {"event", 4},      {"path", 8},   {"dialog", 5},
                                              {"fs", 10},     {"http", 5},       {"process", 2}, {"opener", 1},
                                              {"notification", 16}, {"deep-link", 1}, {"image", 5}, {"menu", 22},
                                              {"tray", 11},   {"resources", 1},  {"webview", 4}, {"window", 30}};
    EXPECT_EQ(per_module, expected);
    EXPECT_EQ(capability().allowed.at("plugin:dialog|confirm").size(), 2u);
    EXPECT_EQ(capability().allowed.at("plugin:fs|read_text_file").size(), 2u);
    EXPECT_EQ(capability().allowed.at("plugin:http|fetch").size(), 2u);
    EXPECT_EQ(capability().allowed.at("plugin:window|set_title").size(), 1u);
}

TEST(Capability, KeysOutsideTheListAreRefusedWithTheExactText) {
    // The last two keys lack the full plugin:module|function form and get the same refusal as
    // unknown functions. The default caller is accepted elsewhere, so the key is the reason.
    for (std::string key : {"plugin:window|minimize", "plugin:shell|execute", "plugin:shell|spawn", "plugin:fs|remove",
                            "plugin:http", "get_autostart"}) {
        auto refused = check_host_call(capability(), key, {});
        ASSERT_FALSE(refused) << key;
        EXPECT_EQ(refused.error(), "Command " + key + " not allowed by ACL");
    }
}

TEST(Capability, FetchScopeAcceptsHttpAndHttpsOnly) {
    auto granted = check_host_call(capability(), "plugin:http|fetch", {});
    ASSERT_TRUE(granted);
    for (std::string ok : {"https://api.example.com/v1/x?y=1#z", "http://127.0.0.1:18789/v1/models", "HTTPS://a.b/"})
        EXPECT_TRUE(check_url_scope(granted->scope, ok)) << ok;
    for (std::string bad : {"ftp://example.com/file", "data:text/plain,hi", "file:///etc/passwd", "javascript:alert(1)",
                            "http://", "example.com"}) {
        auto refused = check_url_scope(granted->scope, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "url not allowed on the configured scope: " + bad);
    }
}

class PathScope : public testing::ScratchEnv {};

TEST_F(PathScope, OnlyTheConversationsFolderIsReachable) {
    auto granted = check_host_call(capability(), "plugin:fs|write_text_file", {});
    ASSERT_TRUE(granted);
    const fs::path conversations = home() / ".drumvale/conversations";
    fs::create_directories(conversations / "device-1/media");
    fs::create_directories(home() / ".drumvale/credentials");
    fs::create_directories(root / "outside");
    // Both links lie inside the allowed folder but point out of it, so comparing the path text
    // alone would let them through.
    fs::create_symlink(root / "outside", conversations / "escape");
    fs::create_symlink(home() / ".drumvale/drumvale.json", conversations / "config-link.json");

    // Files and folders that do not exist yet are accepted, and so is a ".." that stays inside the
    // conversations folder.
    for (fs::path ok : {conversations, conversations / "device-1/messages.jsonl", conversations / "device-1/media/a.png",
                        conversations / "new-device/metadata.json", conversations / "device-1/../device-2/x"}) {
        auto path = resolve_scoped_path(granted->scope, ok.string());
        ASSERT_TRUE(path) << ok;
        // Compared in canonical form, because the scratch folder may itself be reached through a
        // link.
        EXPECT_EQ(path->root, fs::canonical(conversations)) << ok;
    }
    // "conversations-evil" begins with the allowed folder's text but is a sibling, so matching
    // must stop at whole path components. The error repeats the path as given, not as resolved.
    for (fs::path bad : {home() / ".drumvale/drumvale.json", home() / ".drumvale/credentials/x.json",
                         conversations / "../drumvale.json", conversations / "escape/secret.txt",
                         conversations / "config-link.json", fs::path("/etc/passwd"), fs::path("relative/path"),
                         home() / ".drumvale/conversations-evil/x", fs::path("")}) {
        auto refused = resolve_scoped_path(granted->scope, bad.string());
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "forbidden path: " + bad.string());
    }
}

TEST(AppContext, IsBuiltOnTheStartupThreadFromTheDescription) {
    auto context = build_app_context_on_startup_thread(embedded_frontend());
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->package.name, "Kestrun Drumvale Panel");
    EXPECT_EQ(context->package.version, "1.0.19");
    EXPECT_EQ(context->package.patch, 19);
    EXPECT_EQ(context->package.description, "Kestrun Drumvale Panel - AI Assistant Control Center");
    EXPECT_EQ(context->package.package_name, "kestrun-drumvale-panel");
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(context->window.title, "Kestrun Drumvale Panel v1.0.19");
    EXPECT_EQ(context->window.width, 1320);
    EXPECT_EQ(context->window.height, 900);
    EXPECT_EQ(context->window.min_width, 800);
    EXPECT_EQ(context->window.min_height, 600);
    EXPECT_TRUE(context->window.center);
    EXPECT_EQ(context->dev_url, "http://localhost:5173/");
    EXPECT_EQ(context->bundle_icons.size(), 7u);
    EXPECT_EQ(context->module_scripts.size(), 7u);
    // The trailing .+ needs one more character after \w+: for "tel:12345" the word part gives back
    // the 5 and keeps 1234, while "tel:1" alone would not match.
    EXPECT_EQ(context->opener_pattern, R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    EXPECT_EQ(window_icon().size(), 1024u);
    // Compares addresses: the context points to the one embedded frontend and holds no copy.
    EXPECT_EQ(context->frontend, &embedded_frontend());
}

}  // namespace
}  // namespace kestrun::host

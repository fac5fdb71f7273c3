/*
 * Checks how manifest text becomes a typed manifest, which error text and position a bad one
 * gives, and when a packaged manifest calls for a reinstall. The parser and decision tests are
 * tables over plain strings and touch no files. The command tests instead put a manifest into the
 * fixture's resources folder and call the functions that take an App, reading their log lines back
 * from a recording emitter. The strict parser wants the required fields, whereas the update rule
 * needs just the created_at string, so a text may fail the one and still serve the other.
 */
#include <gtest/gtest.h>

#include "install/manifest.h"
#include "install_fixture.h"

namespace kestrun::install {
namespace {

using testing::write_text;

// The smallest manifest the reader accepts, without the optional `node` and `node_download`. It is
// kept on one line because the error cases below edit it and expect exact columns; changing a
// character here shifts those numbers.
const std::string kValid =
    R"({"version":"1","created_at":"c","node_version":"22","contents":{"drumvale":{"package":"p","entry":"e"},"docker":{"image":"i","compose":"d"}}})";

TEST(ManifestReader, ReadsAValidManifestAndWritesItBackInOrder) {
    // Fields come out of order and some are unknown: `extra` and `tag` must be valid JSON but are
    // otherwise skipped. The key "a" appears twice in the `node` map, which is allowed there,
    // unlike a repeated field of the manifest itself.
    const std::string text = R"({
  "extra": {"deep": [1, 2.5e3, null, true, "\u00e9\ud83d\ude00"]},
  "version": "1.4.0", "created_at": "2026-12-01T10:00:00Z", "node_version": "22.22.1",
  "contents": {
    "docker": {"compose": "docker-compose.yml", "image": "drumvale:local", "tag": 1},
    "node": {"a": "1", "b": "2", "a": "3"},
    "drumvale": {"entry": "dist/index.js", "package": "drumvale/package"}
  }
})";
    auto manifest = parse_bundled_manifest(text);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // The output has a fixed field order whatever the input order, unknown fields are gone, and
    // the later of the two "a" values, "3", wins. An absent `node_download` is written as null.
    EXPECT_EQ(manifest_to_json(*manifest).dump(),
              R"({"version":"1.4.0","created_at":"2026-12-01T10:00:00Z","node_version":"22.22.1","node_download":null,)"
              R"("contents":{"node":{"a":"3","b":"2"},"drumvale":{"package":"drumvale/package","entry":"dist/index.js"},)"
              R"("docker":{"image":"drumvale:local","compose":"docker-compose.yml"}}})");

    // node absent reads as {}, node_download null and a string.
    auto plain = parse_bundled_manifest(kValid);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(manifest_to_json(*plain)["contents"]["node"], ordered_json::object());
    EXPECT_EQ(manifest_to_json(*plain)["node_download"], nullptr);
    std::string with_download = kValid;
    // Position 1 is just behind the opening brace, so the new field comes first and its trailing
    // comma joins it to the rest.
    with_download.insert(1, R"("node_download":"from nodejs.org",)");
    EXPECT_EQ(*parse_bundled_manifest(with_download)->node_download, "from nodejs.org");
    with_download = kValid;
    with_download.insert(1, R"("node_download":null,)");
    EXPECT_FALSE(parse_bundled_manifest(with_download)->node_download.has_value());
}

TEST(ManifestReader, ErrorsNameTheFaultAndWhereReadingStopped) {
    // Works on a copy, so kValid stays intact. If `from` no longer occurs, find gives npos and
    // std::string::replace throws, so an outdated edit fails the test instead of quietly testing
    // the unedited text.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The whole message is compared, position included, so wording and column are both part of the
    // contract.
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count the characters read so far on the line. A wrong scalar is reported at its last
    // character (`{"version":1}` gives 12), a wrong array or object just before its bracket (`[]`
    // gives 0), and a missing field at the brace that closes its object. Removing the 39-character
    // `drumvale` entry from kValid therefore gives size - 39 - 1, as one more brace follows the
    // one closing `contents`. For nesting, `{"x":` takes 5 columns and the 127th bracket after it,
    // at column 132, is refused; a top-level array fails on its type before depth matters.
    const Case cases[] = {
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"version":"1","node_version":"2"})", "missing field `created_at` at line 1 column 34"},
        {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":-1.5})", "invalid type: floating point `-1.5`, expected a string at line 1 column 15"},
        {"{\n  \"version\": true\n}", "invalid type: boolean `true`, expected a string at line 2 column 17"},
        {R"("x")", "invalid type: string \"x\", expected struct BundledManifest at line 1 column 3"},
        {"[]", "invalid type: sequence, expected struct BundledManifest at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"version":"1")", "EOF while parsing an object at line 1 column 14"},
        {R"({"version":"1",})", "trailing comma at line 1 column 16"},
        {R"({"version" "1"})", "expected `:` at line 1 column 12"},
        {R"({"version":"1" "x"})", "expected `,` or `}` at line 1 column 16"},
        {R"({version:1})", "key must be a string at line 1 column 2"},
        {R"({"version":"a\qb"})", "invalid escape at line 1 column 15"},
        {"{\"version\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {R"({"version":"1)", "EOF while parsing a string at line 1 column 13"},
        {R"({"x":[1,2,]})", "trailing comma at line 1 column 11"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":nul})", "expected ident at line 1 column 9"},
        {R"({"x":@})", "expected value at line 1 column 6"},
        {kValid + " x", "trailing characters at line 1 column " + std::to_string(kValid.size() + 2)},
        {replace(kValid, R"("drumvale":{"package":"p","entry":"e"},)", ""),
         "missing field `drumvale` at line 1 column " + std::to_string(kValid.size() - 39 - 1)},
        {replace(kValid, R"(,"entry":"e")", ""), "missing field `entry` at line 1 column 90"},
        {replace(kValid, R"({"image":"i","compose":"d"})", R"("i")"),
         "invalid type: string \"i\", expected struct DockerContent at line 1 column 115"},
        {replace(kValid, R"("contents":{)", R"("contents":{"node":[],)"),
         "invalid type: sequence, expected a map at line 1 column 71"},
        {replace(kValid, R"("contents":{)", R"("contents":{"node":{"a":1},)"),
         "invalid type: integer `1`, expected a string at line 1 column 77"},
        {replace(kValid, R"("contents":{)", R"("contents":{"docker":1,)"),
         "invalid type: integer `1`, expected struct DockerContent at line 1 column 74"},
        {R"({"contents":5})", "invalid type: integer `5`, expected struct BundledContents at line 1 column 13"},
        {R"({"version":"1","node_download":5})", "invalid type: integer `5`, expected a string at line 1 column 32"},
        // Missing created_at and contents: the first in table order.
        {R"({"version":"1","node_version":"2","other":{}})", "missing field `created_at` at line 1 column 45"},
        {std::string(200, '[') + std::string(200, ']'), "invalid type: sequence, expected struct BundledManifest at line 1 column 0"},
        {R"({"x":)" + std::string(200, '['), "recursion limit exceeded at line 1 column 132"},
    };
    for (const auto& c : cases) {
        auto result = parse_bundled_manifest(c.text);
        // Stop at a text that parses, since error() below needs a failed result.
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

// The lookup is lenient: a number, a nested field, an array or text that is not JSON gives nothing
// rather than an error.
TEST(ManifestUpdate, CreatedAtIsTheTopLevelString) {
    EXPECT_EQ(manifest_created_at(R"({"created_at":"2026-01-01"})"), "2026-01-01");
    EXPECT_EQ(manifest_created_at(R"({"created_at":1})"), std::nullopt);
    EXPECT_EQ(manifest_created_at(R"({"contents":{"created_at":"x"}})"), std::nullopt);
    EXPECT_EQ(manifest_created_at(R"(["created_at"])"), std::nullopt);
    EXPECT_EQ(manifest_created_at("not json"), std::nullopt);
}

// The decision takes the readiness of the files, the two manifest texts and a second readiness
// look. Files that are not ready at first decide alone; then the created_at values are compared;
// if those agree, the second look can still force a reinstall.
TEST(ManifestUpdate, DecisionTable) {
    const std::string jan = R"({"created_at":"2026-01-01T00:00:00Z"})";
    const std::string feb = R"({"created_at":"2026-02-01T00:00:00Z"})";
    // Differs from `jan` only in the final letter. It must count as an update, because the values
    // are compared as text and not as points in time.
    const std::string jan_upper = R"({"created_at":"2026-01-01T00:00:00z"})";
    const std::string none1 = R"({"version":"1"})";
    const std::string none2 = "not json at all";
    // No manifest at all, which is not the same as none1 or none2, where a text exists but yields
    // no created_at. An absent packaged manifest never forces a reinstall here, whereas an absent
    // installed one does.
    const std::optional<std::string> absent;
    const std::string upgrade = "Reinstall/upgrade detected,";
    const std::string not_ready = "Bundled files not ready,";
    struct Case {
        const char* name;
        bool ready;
        std::optional<std::string> bundled, installed;
        // Result of the second look at the files. With ready true, equal dates and this false, the
        // reason becomes not_ready.
        bool ready_again;
        bool reinstall;
        std::string reason;
        std::string warning;
    };
    // Two texts without created_at count as equal, even though one of them is not JSON. One with
    // and one without count as different, and the warning then shows the lacking side as "none".
    // In the last row the dates differ too, yet the reason stays not_ready and no update warning
    // is given.
    const Case cases[] = {
        {"equal", true, jan, jan, true, false, "", ""},
        {"different", true, feb, jan, true, true, upgrade,
         "[AutoInstall] Bundled resources updated (bundled=2026-02-01T00:00:00Z vs installed=2026-01-01T00:00:00Z), re-installing..."},
        {"letter case", true, jan_upper, jan, true, true, upgrade, ""},
        {"both without created_at", true, none1, none2, true, false, "", ""},
        {"only one with created_at", true, none1, jan, true, true, upgrade,
         "[AutoInstall] Bundled resources updated (bundled=none vs installed=2026-01-01T00:00:00Z), re-installing..."},
        {"installed copy missing", true, jan, absent, true, true, upgrade,
         "[AutoInstall] No installed manifest.json, re-installing..."},
        {"no packaged manifest", true, absent, jan, true, false, "", ""},
        {"no packaged manifest, none installed", true, absent, absent, true, false, "", ""},
        {"files vanish meanwhile", true, jan, jan, false, true, not_ready, ""},
        {"files not ready", false, jan, jan, false, true, not_ready, ""},
        {"not ready at first, ready on the second look", false, feb, jan, true, true, not_ready, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decide_reinstall(c.ready, c.bundled, c.installed, c.ready_again);
        EXPECT_EQ(d.reinstall, c.reinstall);
        EXPECT_EQ(d.reason, c.reason);
        // An empty `warning` does not always mean that none is expected. The "letter case" row
        // reinstalls for an upgrade and leaves its text unchecked, so neither branch applies to
        // it; the other rows with an empty warning must produce none.
        if (!c.warning.empty()) {
            ASSERT_EQ(d.warnings.size(), 1u);
            EXPECT_EQ(d.warnings[0], c.warning);
        } else if (!c.reinstall || c.reason == not_ready) {
            EXPECT_TRUE(d.warnings.empty());
        }
    }
}

class ManifestCommands : public testing::InstallEnv {};

TEST_F(ManifestCommands, NoManifestMeansNullAndFalse) {
    // The folder exists but is empty, so it is the missing manifest that decides the answers.
    fs::create_directories(resources);
    auto events = std::make_shared<RecordingEmitter>();
    App app{events};
    // A missing manifest is a successful result holding JSON null, not an error.
    EXPECT_EQ(*get_bundled_manifest(app), nullptr);
    EXPECT_EQ(*check_bundled_resources(app), false);
    EXPECT_EQ(read_packaged_manifest_text(app), std::nullopt);
}

TEST_F(ManifestCommands, ReadsThePackagedManifestAndLogsTheCheck) {
    make_resources("--created-at 2026-03-04T05:06:07Z");
    auto events = std::make_shared<RecordingEmitter>();
    App app{events};
    auto manifest = get_bundled_manifest(app);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ((*manifest)["created_at"], "2026-03-04T05:06:07Z");
    EXPECT_EQ((*manifest)["contents"]["node"], ordered_json({{"linux-x64", "node-v22.22.1-linux-x64.tar.gz"}}));

    EXPECT_EQ(*check_bundled_resources(app), true);
    auto logged = events->events();
    // Exactly two events also shows that get_bundled_manifest above emitted nothing; both lines
    // belong to the check.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].second["message"], "[Install] check_bundled_resources: resource_path=" + resources.string());
    EXPECT_EQ(logged[1].second["message"], "[Install] manifest.json=true, drumvale/index.js=true, drumvale/package.json=true");

    // A bundle without the gateway package still has resources.
    fs::remove_all(resources / "drumvale");
    EXPECT_EQ(*check_bundled_resources(app), true);
    // The emitter keeps collecting, so the last event is the second line of this newest check.
    EXPECT_EQ(events->events().back().second["message"],
              "[Install] manifest.json=true, drumvale/index.js=false, drumvale/package.json=false");
}

TEST_F(ManifestCommands, ReadAndParseErrorsAreWrapped) {
    App app;
    // The byte FF cannot occur in UTF-8, so reading fails before any JSON is parsed. The command
    // reports that as an error, while the reader used for updates gives nothing.
    write_text(resources / "manifest.json", "{\"version\":\"\xff\"}");
    EXPECT_EQ(get_bundled_manifest(app).error(), "Failed to read manifest: stream did not contain valid UTF-8");
    EXPECT_EQ(read_packaged_manifest_text(app), std::nullopt);
    write_text(resources / "manifest.json", R"({"version":"1"})");
    // Column 15 is the closing brace of the 15-character text, where the first missing field is
    // noticed.
    EXPECT_EQ(get_bundled_manifest(app).error(), "Failed to parse manifest: missing field `created_at` at line 1 column 15");
    // The update rule reads it as plain JSON all the same.
    EXPECT_EQ(read_packaged_manifest_text(app), R"({"version":"1"})");
}

TEST(ManifestReader, TypeErrorsNameTheValueAsWritten) {
    // Strings in debug quotes, numbers as written in the text.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"version":false})", "invalid type: boolean `false`, expected a string at line 1 column 16"},
        {R"({"version":{}})", "invalid type: map, expected a string at line 1 column 11"},
        {R"({"version":1e5})", "invalid type: floating point `1e5`, expected a string at line 1 column 14"},
        {R"({"version":-0})", "invalid type: integer `-0`, expected a string at line 1 column 13"},
        {R"("a\"b\u0001")", R"(invalid type: string "a\"b\u{1}", expected struct BundledManifest at line 1 column 12)"},
        {"null", "invalid type: null, expected struct BundledManifest at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto result = parse_bundled_manifest(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace kestrun::install

/*
 * Checks that the embedded frontend unpacks to the same bytes as the files in the dist folder, and
 * that lookup maps request paths to the right file and MIME type.
 */
#include <gtest/gtest.h>

#include "host/frontend.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

TEST(EmbeddedFrontend, ServesEveryBuiltFileByPathWithItsOriginalBytes) {
    const auto& frontend = embedded_frontend();
    ASSERT_FALSE(frontend.files.empty());
    const auto dist = std::filesystem::path(KESTRUN_TESTS_SOURCE_DIR) / "../dist";
    for (const auto& file : frontend.files) {
        auto bytes = decompress(file);
        ASSERT_TRUE(bytes) << bytes.error();
        // The leading slash is cut off because joining an absolute path to dist would discard
        // dist.
        EXPECT_EQ(*bytes, testing::slurp(dist / std::string(file.path).substr(1))) << file.path;
    }
}

TEST(EmbeddedFrontend, LooksUpPathsAndMimeTypes) {
    const auto& frontend = embedded_frontend();
    // Query and fragment are ignored, and an empty path means the index page.
    for (std::string_view path : {"/", "", "/index.html", "/?x=1", "/#key=abc"}) {
        const auto* index = find_asset(frontend, path);
        ASSERT_NE(index, nullptr) << path;
        EXPECT_EQ(index->path, "/index.html");
        EXPECT_EQ(index->mime, "text/html; charset=utf-8");
    }
    EXPECT_EQ(find_asset(frontend, "/missing.js"), nullptr);
    EXPECT_EQ(find_asset(frontend, "/../index.html"), nullptr);
    bool saw_script = false;
    for (const auto& file : frontend.files) {
        if (file.path.ends_with(".js")) {
            saw_script = true;
            EXPECT_EQ(file.mime, "text/javascript; charset=utf-8");
        }
        if (file.path.ends_with(".css")) {
            EXPECT_EQ(file.mime, "text/css; charset=utf-8");
        }
    }
    // Without this, a frontend with no script would pass the MIME check above untested.
    EXPECT_TRUE(saw_script);
}

}  // namespace
}  // namespace kestrun::host

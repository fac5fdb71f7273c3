// The panel module's side of the io module against the real "kestrun-io.so": this
// executable links the forwarders in place of the io parts, so the HTTP client's and the
// memory archive's suites built in beside this file (tests.cmake) run through the module.
// Here: the module is opened at the first call, not before.
#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "platform/io_module.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

// Before any test: the place the host gives at start.
const bool placed = [] {
    set_io_module_path(KESTRUN_IO_MODULE);
    return true;
}();

bool maps(const std::string& part) {
    return testing::slurp("/proc/self/maps").find(part) != std::string::npos;
}

TEST(OpenedIoModule, IsOpenedAtTheFirstCallWithItsLibraries) {
    ASSERT_TRUE(placed);
    ASSERT_TRUE(io_module_separate());
    if (maps("kestrun-io.so")) GTEST_SKIP() << "an earlier test of this process opened the module";
    for (const char* library : {"libcurl", "libarchive", "libsecret", "libgio"})
        EXPECT_FALSE(maps(library)) << library << " is mapped before the first call";

    EXPECT_EQ(url_host("http://Example.COM:8080/path"), "example.com");

    EXPECT_TRUE(maps("kestrun-io.so"));
    for (const char* library : {"libcurl", "libarchive", "libsecret", "libgio"})
        EXPECT_TRUE(maps(library)) << library << " is not mapped after the first call";
    EXPECT_TRUE(load_io_module());
    EXPECT_EQ(resolve_url("http://a.test/x/y", "../z"), "http://a.test/z");
}

}  // namespace
}  // namespace kestrun::platform

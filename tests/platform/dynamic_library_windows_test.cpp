// Libraries opened at run time on Windows beside dynamic_library_test.cpp.
#include <gtest/gtest.h>

#include "platform/dynamic_library.h"

namespace kestrun::platform {
namespace {

// The loader's reason on Windows is a Windows error (127: the procedure was not found);
// Linux's is dlerror()'s text.
TEST(DynamicLibraryWindows, AMissingSymbolIsTheSystemsErrorText) {
    auto kernel = DynamicLibrary::open("kernel32.dll");
    ASSERT_TRUE(kernel) << kernel.error();
    auto missing = kernel->symbol("kestrun_no_such_symbol");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().ends_with("(os error 127)")) << missing.error();
}

}  // namespace
}  // namespace kestrun::platform

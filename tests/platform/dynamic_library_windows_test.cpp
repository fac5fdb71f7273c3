// Libraries opened at run time on Windows (LoadLibraryExW, GetProcAddress).
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/dynamic_library.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

TEST(DynamicLibraryWindows, OpensALibraryAndFindsItsSymbolsOrSaysWhy) {
    auto kernel = DynamicLibrary::open("kernel32.dll");
    ASSERT_TRUE(kernel) << kernel.error();
    auto found = kernel->symbol("GetTickCount64");
    ASSERT_TRUE(found) << found.error();
    using TickCount = ULONGLONG(WINAPI*)();
    EXPECT_GT(reinterpret_cast<TickCount>(*found)(), 0u);

    auto missing = kernel->symbol("kestrun_no_such_symbol");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("no kestrun_no_such_symbol: ")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with("(os error 127)")) << missing.error();

    const auto absent = std::filesystem::path(KESTRUN_SCRATCH_ROOT) / "no-such-module.dll";
    auto not_there = DynamicLibrary::open(absent);
    ASSERT_FALSE(not_there);
    EXPECT_TRUE(not_there.error().starts_with("cannot load " + absent.string() + ": ")) << not_there.error();
}

TEST(DynamicLibraryWindows, LazyFunctionsComeFromALibraryOpenedByName) {
    auto first = lazy_library_function("kernel32.dll", "GetTickCount64");
    ASSERT_TRUE(first) << first.error();
    auto again = lazy_library_function("kernel32.dll", "GetTickCount64");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*first, *again);
    EXPECT_FALSE(lazy_library_function("kernel32.dll", "kestrun_no_such_symbol"));
    EXPECT_FALSE(lazy_library_function("kestrun-absent.dll", "f"));
}

}  // namespace
}  // namespace kestrun::platform

// Libraries opened at run time on every system: symbols found or the loader's reason.
#include <gtest/gtest.h>

#include "platform/dynamic_library.h"
#include "platform/process_id.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

TEST(DynamicLibrary, OpensALibraryAndFindsItsSymbolsOrSaysWhy) {
    const auto system = testing::system_library();
    auto library = DynamicLibrary::open(system.library);
    ASSERT_TRUE(library) << library.error();
    auto found = library->symbol(system.process_id_function);
    ASSERT_TRUE(found) << found.error();
    using ProcessIdFunction = unsigned (*)();
    // Calling the symbol shows that it is the right function and not merely a non-null address: it
    // must return our own process id.
    EXPECT_EQ(reinterpret_cast<ProcessIdFunction>(*found)(), static_cast<unsigned>(current_process_id()));

    auto missing = library->symbol("kestrun_no_such_symbol");
    ASSERT_FALSE(missing);
    // Only the prefix is compared, since the text after it is the loader's own and differs between
    // systems.
    EXPECT_TRUE(missing.error().starts_with("no kestrun_no_such_symbol: ")) << missing.error();

    const auto absent = std::filesystem::path(KESTRUN_SCRATCH_ROOT) / "no-such-module";
    auto not_there = DynamicLibrary::open(absent);
    ASSERT_FALSE(not_there);
    // A failed open names the path it tried, so the caller can tell which library was absent.
    EXPECT_TRUE(not_there.error().starts_with("cannot load " + absent.string() + ": ")) << not_there.error();
}

}  // namespace
}  // namespace kestrun::platform

// Functions bound on their first call (tools/lazy_stubs.cmake): the call reaches the
// library's function with every argument intact, from any thread; a library that cannot
// be loaded ends the process with its name.
#if KESTRUN_LAZY_BINDING_TEST
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "support/test_env.h"

// zlib's functions, through the stubs this test links instead of the library.
extern "C" {
unsigned long crc32(unsigned long crc, const unsigned char* bytes, unsigned length);
unsigned long adler32(unsigned long adler, const unsigned char* bytes, unsigned length);
void* gzopen(const char* path, const char* mode);
int gzprintf(void* file, const char* format, ...);
int gzread(void* file, void* buffer, unsigned length);
int gzclose(void* file);
void kestrun_absent_function();
}

namespace kestrun::platform {
namespace {

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

TEST(LazyBinding, PassesIntegerArgumentsAndTheResult) {
    EXPECT_EQ(crc32(0, bytes("hello"), 5), 0x3610a686UL);
    EXPECT_EQ(crc32(0, bytes("hello"), 5), 0x3610a686UL);  // bound now: the direct path
}

class LazyBindingFiles : public testing::ScratchEnv {};

TEST_F(LazyBindingFiles, FirstCallOfAVariadicFunctionKeepsFloatingPointArguments) {
    const auto path = (root / "out.gz").string();
    void* out = gzopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // gzprintf's first call goes through the binding with a double in a vector register.
    EXPECT_GT(gzprintf(out, "%d %.3f %s %d %d %d", 7, 2.5, "kestrun", -1, 65536, 42), 0);
    ASSERT_EQ(gzclose(out), 0);
    void* in = gzopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char text[64] = {};
    EXPECT_GT(gzread(in, text, sizeof text - 1), 0);
    gzclose(in);
    EXPECT_STREQ(text, "7 2.500 kestrun -1 65536 42");
}

TEST(LazyBinding, ThreadsMakingTheFirstCallTogetherAllGetTheFunction) {
    std::vector<unsigned long> sums(8);
    std::vector<std::thread> threads;
    for (auto& sum : sums) threads.emplace_back([&sum] { sum = adler32(1, bytes("Wikipedia"), 9); });
    for (auto& t : threads) t.join();
    for (auto sum : sums) EXPECT_EQ(sum, 0x11E60398UL);
}

TEST(LazyBinding, LooksFunctionsUpByLibraryName) {
    EXPECT_TRUE(lazy_library_function("libz.so.1", "crc32"));
    auto missing = lazy_library_function("libz.so.1", "kestrun_no_such_function");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("kestrun_no_such_function"), std::string::npos);
    auto absent = lazy_library_function("libkestrun-absent.so.0", "f");
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().find("libkestrun-absent.so.0"), std::string::npos);
}

TEST(LazyBindingDeathTest, AMissingLibraryEndsTheProcessNamingIt) {
    EXPECT_DEATH(kestrun_absent_function(), "cannot load libkestrun-absent.so.0");
}

}  // namespace
}  // namespace kestrun::platform
#endif

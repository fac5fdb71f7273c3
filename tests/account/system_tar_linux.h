#pragma once
// The system tar's view of an archive, for the Linux tests that compare the archive writer
// with it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace kestrun::account::testing {

// Runs a shell line and answers its standard output.
inline std::string shell_output(const std::string& line) {
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// `tar -tvzf` of the bytes, with times in UTC.
inline std::string system_tar_listing(const std::filesystem::path& scratch, const std::string& tar_gz) {
    const auto file = scratch / "listing.tar.gz";
    kestrun::testing::write_text(file, tar_gz);
    return shell_output("TZ=UTC tar -tvzf '" + file.string() + "'");
}

}  // namespace kestrun::account::testing

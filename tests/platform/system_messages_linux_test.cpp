// The C library's messages inside the panel's sentences stay English under a translated
// locale, the one the window sets from the user's environment.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "platform/system_messages.h"

namespace kestrun::platform {
namespace {

TEST(SystemMessages, StayEnglishUnderAGermanLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/deps makes the de_DE.UTF-8 locale";
    keep_system_messages_untranslated();
    EXPECT_EQ(std::string(std::strerror(ENOENT)), "No such file or directory");
    EXPECT_EQ(std::make_error_code(std::errc::permission_denied).message(), "Permission denied");
    EXPECT_EQ(std::error_code(EISDIR, std::system_category()).message(), "Is a directory");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace kestrun::platform

// The entry of a helper program on Windows: wmain's UTF-16 arguments in UTF-8, and the
// standard streams in binary mode so that what a helper writes arrives byte for byte.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "helpers/helper.h"
#include "platform/windows/system.h"

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kestrun::platform::windows::to_utf8(argv[i]));
    return kestrun::testing::helper::helper_main(args);
}

// Another process of the user at the credential store:
//   write SERVICE USER SECRET   exit 0 once stored
//   read SERVICE USER           prints the secret, or "<none>", on a line
//   remove SERVICE USER         exit 0 when an entry was removed, 4 when there was none
#include <cstdio>

#include "helper.h"
#include "platform/credential_store.h"

namespace kestrun::testing::helper {

int helper_main(const std::vector<std::string>& args) {
    if (args.size() < 3) return 2;
    auto entry = platform::CredentialEntry::open(args[1], args[2]);
    if (!entry) return 1;
    if (args[0] == "write" && args.size() == 4) return entry->write(args[3]) ? 0 : 1;
    if (args[0] == "remove") return entry->remove().value_or(false) ? 0 : 4;
    if (args[0] != "read") return 2;
    auto secret = entry->read();
    if (!secret) return 1;
    const std::string line = secret->value_or("<none>") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

}  // namespace kestrun::testing::helper

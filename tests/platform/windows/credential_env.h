#pragma once
// The credential store of a platform test on Windows: the Wine prefix's own (in the build
// tree), shared by the tests, so each test names its entries after itself.
#include "support/test_env.h"

namespace kestrun::testing {

using CredentialStoreEnv = ScratchEnv;

}  // namespace kestrun::testing

#pragma once
// The credential store of a platform test on Linux: a private Secret Service, its own bus
// and keyring in the scratch folder (support/keyring_env.h).
#include "support/keyring_env.h"

namespace kestrun::testing {

using CredentialStoreEnv = KeyringEnv;

}  // namespace kestrun::testing

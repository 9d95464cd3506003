// The entry point of the credential-store module, loaded with dlopen on first use.
#pragma once

#include "platform/keyring.h"

extern "C" {
// A new store owned by the caller; nullptr when it cannot be made.
kelto::platform::Keyring* kelto_new_secret_keyring();
using KeltoNewKeyring = kelto::platform::Keyring* (*)();
}

namespace kelto::platform {
inline constexpr const char* kKeyringModule = "kelto-keyring-secret.so";
}

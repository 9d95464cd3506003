// The entry point of the credential-store module, loaded with dlopen on first use.
#pragma once

#include <memory>
#include <string>

#include "platform/keyring.h"

extern "C" {
// A new store owned by the caller; nullptr when it cannot be made. `cancelFd` becomes readable when the
// run is cancelled (Context::wakeFd), -1 when there is none; it must stay open while the store lives.
kelto::platform::Keyring* kelto_new_secret_keyring(int cancelFd);
using KeltoNewKeyring = kelto::platform::Keyring* (*)(int cancelFd);
}

namespace kelto::platform {

inline constexpr const char* kKeyringModule = "kelto-keyring-secret.so";

// A store made by the module file at `path`, which stays loaded for the life of the process; nullptr
// when the module is missing, cannot be loaded, or is refused: a symbolic link, or a file or directory
// that belongs to neither root nor the user or that group or others may write to. The store watches the
// run's cancellation as systemKeyring()'s does. systemKeyring() finds the module itself; tests name the
// one the build made.
std::unique_ptr<Keyring> loadKeyring(const std::string& path);

}  // namespace kelto::platform

// A credential helper as the vault's store: a program named by KELTO_CREDENTIAL_HELPER keeps the
// entries, asked one operation at a time.
//
// The program is run directly (no shell) with one argument, the operation, and one JSON object on its
// standard input; it answers with one JSON object on its standard output and exit status 0:
//
//   get        {"service":S,"name":N}            -> {"value":V}, or {"notFound":true}
//   store      {"service":S,"name":N,"value":V}  -> {}
//   erase      {"service":S,"name":N}            -> {}, or {"notFound":true}
//   erase-all  {"service":S}                     -> {}
//
// Any other answer (a member more or less, another exit status, more than 64 KiB) or none within 10 s
// makes the store unavailable. Its standard error is kelto's own; what it writes to standard output
// never reaches kelto's.
#pragma once

#include <memory>
#include <string>

#include "platform/keyring.h"

namespace kelto::auth {

// The store the helper `program` keeps.
std::unique_ptr<platform::Keyring> helperKeyring(std::string program);

}  // namespace kelto::auth

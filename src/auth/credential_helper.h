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
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyring.h"
#include "platform/secret.h"

namespace kelto::auth {

// What one answer said: the value, or that there is no such entry, or (for store and erase-all, and
// erase of an entry that was there) neither.
struct HelperAnswer {
  bool notFound = false;
  std::optional<platform::Secret> value;
};

// The helper's standard output as the answer to `operation`: exactly one JSON object holding only the
// members that operation may answer with, each once; nullopt for anything else.
std::optional<HelperAnswer> readHelperAnswer(std::string_view operation, const platform::Secret& text);

// The store the helper `program` keeps.
std::unique_ptr<platform::Keyring> helperKeyring(std::string program);

}  // namespace kelto::auth

// What a group's runner receives for one command, once its command line and the configuration it
// needs have been checked.
#pragma once

#include <functional>
#include <memory>

#include "command/output.h"
#include "config/config.h"
#include "platform/context.h"
#include "platform/keyring.h"
#include "platform/lookup.h"

namespace kelto::command {

// Where the credential store comes from; tests hand in their own.
using KeyringSource = std::function<std::unique_ptr<platform::Keyring>()>;

// Everything referred to here outlives the runner's call.
struct Invocation {
  const platform::Context& ctx;  // cancelled on interrupt
  Printer print;                 // the result or failure, in the form --json asked for
  const config::Public& cfg;     // resolved, with the settings the group needs present
  const platform::Lookup& lookup;
  const KeyringSource& keys;
};

}  // namespace kelto::command

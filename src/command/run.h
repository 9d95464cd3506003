// The command runner: one invocation, one command. Owns the whole command line, the configuration
// checks and the hand-over to the group's runner.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/group.h"
#include "command/invocation.h"
#include "config/config.h"
#include "contracts/error.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/keyring.h"
#include "platform/lookup.h"
#include "platform/product.h"

namespace kelto::command {

inline constexpr std::string_view kVersion = platform::kVersion;
inline constexpr std::string_view kProtocolVersion = "1";

// The global options of one invocation.
struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  std::string path;    // --config
  config::Public pub;  // --api-url, --corvane-url, --app-id, --qiv-namespace
};

struct Parsed {
  Options options;                // what was read, also when parsing failed
  std::vector<std::string> rest;  // command words, positionals, command options and their values
  std::optional<Error> error;
};

// Separates the global options and flags from the command words.
Parsed parse(std::span<const std::string> args);

// The options any command line may carry, wherever they stand, in the order of the help text.
std::span<const Option> globalOptions();

// Runs one command and returns the process exit status: 0 when a result was printed, else 1. `keys`
// opens the credential store of the groups that sign in.
int Run(const platform::Context& ctx, std::span<const std::string> args, platform::Output& out,
        platform::Output& err, const platform::Lookup& lookup, std::string_view version,
        const KeyringSource& keys = platform::systemKeyring);

// The help text, byte for byte.
std::string_view usageText();

}  // namespace kelto::command

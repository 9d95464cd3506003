// `tasks <subcommand>`: create a task from a quote, and read, watch, cancel or account for one.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "command/auth.h"
#include "config/config.h"
#include "contracts/protocol.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/http.h"

namespace kelto::command {

struct TaskCreateArguments {
  std::string quoteId;
  std::string key;
};

// Reads the arguments after `tasks create`: exactly one of "--quote <id>" and "--input @quote.json"
// (a saved quote, bare or in its result envelope), and the user's "--idempotency-key". USAGE_ERROR for
// malformed, repeated or missing options, a bad quote id or key; INPUT_INVALID for an unreadable file
// or a quote that fails its rules. Has no effect beyond reading the file it names.
Result<TaskCreateArguments> taskCreateArguments(std::span<const std::string> args);

// How long `tasks wait` watches when no --timeout is given.
inline constexpr std::chrono::minutes kDefaultWait{10};

// Runs `tasks <subcommand>` with the arguments after the subcommand and returns the exit status.
// `wait` writes its status lines to `err`.
int runTasks(const platform::Context& ctx, std::string_view subcommand, std::span<const std::string> args,
             const config::Public& cfg, const platform::Lookup& lookup, platform::Output& out,
             platform::Output& err, bool json, const KeyringSource& keys = platform::systemKeyring);

}  // namespace kelto::command

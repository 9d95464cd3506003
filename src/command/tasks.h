// `tasks <subcommand>`: create a task from a quote, and read, watch, cancel or account for one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "command/group.h"
#include "command/invocation.h"
#include "contracts/error.h"
#include "contracts/page.h"

namespace kelto::command {

// How long `tasks wait` watches when no --timeout is given.
inline constexpr std::chrono::minutes kDefaultWait{10};

// One `tasks` command line, read.
struct TaskArguments {
  std::string quoteId;                               // create
  std::string key;                                   // create: the user's idempotency key
  std::string id;                                    // the task of get, wait, cancel, outputs and billing
  std::string after;                                 // list
  int limit = contracts::kDefaultPageSize;           // list; its range is the client's to check
  std::chrono::milliseconds timeout = kDefaultWait;  // wait
};

// Reads the arguments of `tasks create`: exactly one of "--quote <id>" and "--input @quote.json" (a
// saved quote, bare or in its result envelope), and the user's "--idempotency-key". USAGE_ERROR for
// conflicting or missing options, a bad quote id or key; INPUT_INVALID for an unreadable file or a
// quote that fails its rules. Has no effect beyond reading the file it names.
Result<TaskArguments> taskCreateArguments(const Arguments& args);

// Reads the arguments of the other `tasks` subcommands: the task, --after, --limit and --timeout.
// USAGE_ERROR for a malformed --limit or a --timeout outside 1 s to 24 h.
Result<TaskArguments> taskArguments(const Arguments& args);

}  // namespace kelto::command

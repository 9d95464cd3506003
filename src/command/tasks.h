// `tasks <subcommand>`: create a task from a quote, and read, watch, cancel or account for one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "command/group.h"
#include "command/invocation.h"
#include "contracts/error.h"

namespace kelto::command {

// How long `tasks wait` watches when no --timeout is given.
inline constexpr std::chrono::minutes kDefaultWait{10};

// One `tasks` command line, read.
struct TaskArguments {
  std::string_view subcommand;
  std::string quoteId;                               // create
  std::string key;                                   // create: the user's idempotency key
  std::string id;                                    // the task of get, wait, cancel, outputs and billing
  std::string after;                                 // list
  int limit = 20;                                    // list; its range is the client's to check
  std::chrono::milliseconds timeout = kDefaultWait;  // wait
};

// Reads the arguments of `tasks create`: exactly one of "--quote <id>" and "--input @quote.json" (a
// saved quote, bare or in its result envelope), and the user's "--idempotency-key". USAGE_ERROR for
// conflicting or missing options, a bad quote id or key; INPUT_INVALID for an unreadable file or a
// quote that fails its rules. Has no effect beyond reading the file it names.
Result<TaskArguments> taskCreateArguments(const Arguments& args);

// Reads the arguments of any `tasks` subcommand (create through taskCreateArguments). USAGE_ERROR for a
// malformed --limit or a --timeout outside 1 s to 24 h.
Result<TaskArguments> taskArguments(const Arguments& args);

// Runs the command and prints its result; `wait` writes its status lines to standard error. Returns
// the exit status.
int runTasks(const Invocation& inv, const TaskArguments& args);

}  // namespace kelto::command

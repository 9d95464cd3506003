#include "command/tasks.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "command/billing.h"
#include "command/flags.h"
#include "command/output.h"
#include "command/quotes.h"
#include "command/run.h"
#include "tasks/client.h"
#include "tasks/quotes.h"

namespace kelto::command {

namespace {

constexpr int kDefaultLimit = 20;
constexpr std::chrono::nanoseconds kMinWait = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24);

// Any option name written twice. Runs before parsing, so every argument is taken for an option name,
// followed by its value unless written with "=".
bool repeatsOption(std::span<const std::string> args) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    const std::size_t eq = arg.find('=');
    if (!seen.insert(arg.substr(0, eq)).second) return true;
    i += eq == std::string_view::npos ? 2 : 1;
  }
  return false;
}

// The options and task id of every subcommand but create.
struct TaskArguments {
  std::string id;
  std::string after;
  int limit = kDefaultLimit;
  std::chrono::milliseconds timeout = kDefaultWait;
};

Result<TaskArguments> taskArguments(std::string_view sub, std::span<const std::string> args) {
  TaskArguments a;
  std::string limit = std::to_string(kDefaultLimit), timeout = "10m";
  Flags flags;
  if (sub == "list") {
    flags.value("--after", &a.after);
    flags.value("--limit", &limit);
  } else if (sub == "wait") {
    flags.value("--timeout", &timeout);
  }
  auto rest = flags.parse(args);
  const std::size_t positionals = sub == "list" ? 0 : 1;
  if (!rest || rest->size() != positionals) return std::unexpected(usage());
  if (positionals == 1) a.id = rest->front();
  if (sub == "list") {
    auto n = parseInt(limit);
    if (!n) return std::unexpected(usage());
    a.limit = *n;  // its range is the client's to check
  }
  if (sub == "wait") {
    auto d = parseDuration(timeout);
    if (!d || *d < kMinWait || *d > kMaxWait) return std::unexpected(usage());
    a.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  return a;
}

template <class T, class ToValue>
int print(platform::Output& out, platform::Output& err, bool json, const Result<T>& r, ToValue toValue) {
  if (!r) return fail(out, err, json, r.error());
  return emit(out, err, json, toValue(*r));
}

}  // namespace

Result<TaskCreateArguments> taskCreateArguments(std::span<const std::string> args) {
  if (repeatsOption(args)) return std::unexpected(usage());
  TaskCreateArguments a;
  std::string input;
  Flags flags;
  flags.value("--quote", &a.quoteId);
  flags.value("--input", &input);
  flags.value("--idempotency-key", &a.key);
  auto rest = flags.parse(args);
  if (!rest || !rest->empty()) return std::unexpected(usage());
  if (flags.given("--quote") == flags.given("--input")) return std::unexpected(usage());
  if (flags.given("--input")) {
    if (!input.starts_with('@')) return std::unexpected(usage());
    auto bytes = readQuoteJSON(input);
    if (!bytes) return std::unexpected(bytes.error());
    // Only the id of the saved quote is used; the service holds the rest.
    auto quote = tasks::DecodeQuote(*bytes);
    if (!quote) return std::unexpected(quote.error());
    a.quoteId = std::move(quote->id);
  }
  // The key is the user's own: a program-made one could not recover an unconfirmed submission.
  if (!tasks::ValidCreateInput(a.quoteId, a.key)) return std::unexpected(usage());
  return a;
}

int runTasks(const platform::Context& ctx, std::string_view sub, std::span<const std::string> args,
             const config::Public& cfg, const platform::Lookup& lookup, platform::Output& out,
             platform::Output& err, bool json, const KeyringSource& keys) {
  static constexpr std::string_view kSubcommands[] = {"create", "list",    "get",    "wait",
                                                      "cancel", "outputs", "billing"};
  if (std::find(std::begin(kSubcommands), std::end(kSubcommands), sub) == std::end(kSubcommands)) {
    return fail(out, err, json, usage());
  }
  TaskCreateArguments create;
  TaskArguments a;
  if (sub == "create") {
    auto c = taskCreateArguments(args);
    if (!c) return fail(out, err, json, c.error());
    create = std::move(*c);
  } else {
    auto t = taskArguments(sub, args);
    if (!t) return fail(out, err, json, t.error());
    a = std::move(*t);
  }

  if (auto ok = cfg.Require("auth"); !ok) return fail(out, err, json, ok.error());
  auto session = SignedIn::Open(cfg, lookup, err, keys);
  if (!session) return fail(out, err, json, session.error());
  tasks::Client client(cfg, (*session)->manager(), lookup);

  if (sub == "create")
    return print(out, err, json, client.Create(ctx, create.quoteId, create.key), tasks::taskValue);
  if (sub == "get") return print(out, err, json, client.Get(ctx, a.id), tasks::taskValue);
  if (sub == "cancel") return print(out, err, json, client.Cancel(ctx, a.id), tasks::taskValue);
  if (sub == "wait") return print(out, err, json, client.Wait(ctx, a.id, &err, a.timeout), tasks::taskValue);
  if (sub == "list") return print(out, err, json, client.List(ctx, a.after, a.limit), tasks::taskListValue);
  if (sub == "outputs") return print(out, err, json, client.Outputs(ctx, a.id), tasks::taskOutputListValue);
  auto billing = client.Billing(ctx, a.id);
  if (!billing) return fail(out, err, json, billing.error());
  if (!json) return emitTaskBilling(out, err, *billing);
  return emit(out, err, true, tasks::taskBillingValue(*billing));
}

}  // namespace kelto::command

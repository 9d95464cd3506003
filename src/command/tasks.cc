#include "command/tasks.h"

#include "command/auth.h"
#include "command/billing.h"
#include "command/flags.h"
#include "command/quotes.h"
#include "tasks/client.h"
#include "tasks/patterns.h"
#include "tasks/quotes.h"

namespace kelto::command {

namespace {

constexpr std::chrono::nanoseconds kMinWait = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24);

}  // namespace

Result<TaskArguments> taskCreateArguments(const Arguments& args) {
  TaskArguments a;
  if (args.given("--quote") == args.given("--input"))
    return std::unexpected(usage("tasks create takes exactly one of --quote and --input"));
  a.quoteId = args.value("--quote");
  a.key = args.value("--idempotency-key");
  if (args.given("--input")) {
    const std::string input = args.value("--input");
    if (!input.starts_with('@')) return std::unexpected(notAtFile("--input"));
    auto bytes = readQuoteJSON(input);
    if (!bytes) return std::unexpected(bytes.error());
    // Only the id of the saved quote is used; the service holds the rest.
    auto quote = tasks::DecodeQuote(*bytes);
    if (!quote) return std::unexpected(quote.error());
    a.quoteId = std::move(quote->id);
  }
  // The key is the user's own: a program-made one could not recover an unconfirmed submission.
  if (!tasks::ValidCreateInput(a.quoteId, a.key)) {
    return std::unexpected(tasks::idempotencyKey(a.key)
                               ? usage("the quote id is not quo_ and 32 lower-case hex digits")
                               : badKey());
  }
  return a;
}

Result<TaskArguments> taskArguments(const Arguments& args) {
  TaskArguments a;
  if (!args.positionals().empty()) a.id = args.positionals().front();
  a.after = args.value("--after");
  if (args.given("--limit")) {
    auto n = parseInt(args.value("--limit"));
    if (!n) return std::unexpected(notInteger("--limit"));
    a.limit = *n;
  }
  if (args.given("--timeout")) {
    auto d = parseDuration(args.value("--timeout"));
    if (!d || *d < kMinWait || *d > kMaxWait)
      return std::unexpected(usage("--timeout is a duration from 1s to 24h, such as 90s or 1h30m"));
    a.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  return a;
}

namespace {

// The runner of one subcommand: the client's operation for the record, printed as `toValue` makes it.
template <auto Operate, auto ToValue>
int runTask(const Invocation& inv, const TaskArguments& a) {
  return withSignedIn<tasks::Client>(
      inv, [&](tasks::Client& client) { return printResult(inv.print, Operate(inv, client, a), ToValue); });
}

auto create(const Invocation& inv, tasks::Client& c, const TaskArguments& a) {
  return c.Create(inv.ctx, a.quoteId, a.key);
}
auto list(const Invocation& inv, tasks::Client& c, const TaskArguments& a) {
  return c.List(inv.ctx, a.after, a.limit);
}
auto get(const Invocation& inv, tasks::Client& c, const TaskArguments& a) {
  return c.Get(inv.ctx, a.id);
}
auto wait(const Invocation& inv, tasks::Client& c, const TaskArguments& a) {
  return c.Wait(inv.ctx, a.id, &inv.print.err, a.timeout);
}
auto cancel(const Invocation& inv, tasks::Client& c, const TaskArguments& a) {
  return c.Cancel(inv.ctx, a.id);
}
auto outputs(const Invocation& inv, tasks::Client& c, const TaskArguments& a) {
  return c.Outputs(inv.ctx, a.id);
}

// Without --json the charge record is text: an open charge must never read as an amount of zero.
int billing(const Invocation& inv, const TaskArguments& a) {
  return withSignedIn<tasks::Client>(inv, [&](tasks::Client& client) {
    const Printer& p = inv.print;
    auto billing = client.Billing(inv.ctx, a.id);
    if (!billing) return p.fail(billing.error());
    if (!p.json) return emitTaskBilling(p.out, p.err, *billing);
    return p.emit(tasks::taskBillingValue(*billing));
  });
}

}  // namespace

namespace {

// Each option of create at most once: a second key or quote would leave it unclear which was meant.
constexpr Option kCreateOptions[] = {
    {.name = "--quote", .placeholder = "<报价ID>"},
    {.name = "--input", .value = Value::JsonFile, .placeholder = "@<报价文件>"},
    {.name = "--idempotency-key", .placeholder = "<幂等键>"}};
// A later --after, --limit or --timeout replaces an earlier one.
constexpr Option kListOptions[] = {
    {.name = "--after", .placeholder = "<任务ID>", .repeats = true},
    {.name = "--limit", .value = Value::Integer, .placeholder = "<1-100>", .repeats = true}};
constexpr Option kWaitOptions[] = {
    {.name = "--timeout", .value = Value::Duration, .placeholder = "<时长>", .repeats = true}};
constexpr std::string_view kTaskId[] = {"<任务ID>"};

// Only create's command line (with its saved quote) is read before the configuration.
constexpr std::string_view kHelp[] = {
    "  tasks create|list|get|wait|cancel|outputs|billing  持久任务、结果和费用"};
constexpr std::string_view kSummary = described(kHelp[0]);
constexpr Subcommand kSubcommands[] = {
    {.name = "create",
     .summary = kSummary,
     .options = kCreateOptions,
     .run = runs<taskCreateArguments, runTask<create, tasks::taskValue>>},
    {.name = "list",
     .summary = kSummary,
     .options = kListOptions,
     .readsAfterConfiguration = true,
     .run = runs<taskArguments, runTask<list, tasks::taskListValue>>},
    {.name = "get",
     .summary = kSummary,
     .positionals = kTaskId,
     .readsAfterConfiguration = true,
     .run = runs<taskArguments, runTask<get, tasks::taskValue>>},
    {.name = "wait",
     .summary = kSummary,
     .options = kWaitOptions,
     .positionals = kTaskId,
     .readsAfterConfiguration = true,
     .run = runs<taskArguments, runTask<wait, tasks::taskValue>>},
    {.name = "cancel",
     .summary = kSummary,
     .positionals = kTaskId,
     .readsAfterConfiguration = true,
     .run = runs<taskArguments, runTask<cancel, tasks::taskValue>>},
    {.name = "outputs",
     .summary = kSummary,
     .positionals = kTaskId,
     .readsAfterConfiguration = true,
     .run = runs<taskArguments, runTask<outputs, tasks::taskOutputListValue>>},
    {.name = "billing",
     .summary = kSummary,
     .positionals = kTaskId,
     .readsAfterConfiguration = true,
     .run = runs<taskArguments, billing>},
};

}  // namespace

// Tasks are the media API's, under the user's session.
extern constinit const Group tasksGroup = {"tasks", kSubcommands, Settings::MediaApiAndSignIn, kHelp};

}  // namespace kelto::command

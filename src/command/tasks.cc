#include "command/tasks.h"

#include "command/auth.h"
#include "command/billing.h"
#include "command/flags.h"
#include "command/quotes.h"
#include "tasks/client.h"
#include "tasks/quotes.h"

namespace kelto::command {

namespace {

constexpr std::chrono::nanoseconds kMinWait = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24);

// Prints the client's result as a record, or its failure.
template <class T, class ToValue>
int show(const Printer& print, const Result<T>& r, ToValue toValue) {
  if (!r) return print.fail(r.error());
  return print.emit(toValue(*r));
}

}  // namespace

Result<TaskArguments> taskCreateArguments(const Arguments& args) {
  TaskArguments a;
  a.subcommand = args.subcommand();
  if (args.given("--quote") == args.given("--input")) return std::unexpected(usage());
  a.quoteId = args.value("--quote");
  a.key = args.value("--idempotency-key");
  if (args.given("--input")) {
    const std::string input = args.value("--input");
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

Result<TaskArguments> taskArguments(const Arguments& args) {
  if (args.subcommand() == "create") return taskCreateArguments(args);
  TaskArguments a;
  a.subcommand = args.subcommand();
  if (!args.positionals().empty()) a.id = args.positionals().front();
  a.after = args.value("--after");
  if (args.given("--limit")) {
    auto n = parseInt(args.value("--limit"));
    if (!n) return std::unexpected(usage());
    a.limit = *n;
  }
  if (args.given("--timeout")) {
    auto d = parseDuration(args.value("--timeout"));
    if (!d || *d < kMinWait || *d > kMaxWait) return std::unexpected(usage());
    a.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  return a;
}

int runTasks(const Invocation& inv, const TaskArguments& a) {
  auto session = SignedIn::Open(inv);
  if (!session) return inv.print.fail(session.error());
  tasks::Client client(inv.cfg, (*session)->manager(), inv.lookup);

  const std::string_view sub = a.subcommand;
  const Printer& p = inv.print;
  if (sub == "create") return show(p, client.Create(inv.ctx, a.quoteId, a.key), tasks::taskValue);
  if (sub == "get") return show(p, client.Get(inv.ctx, a.id), tasks::taskValue);
  if (sub == "cancel") return show(p, client.Cancel(inv.ctx, a.id), tasks::taskValue);
  if (sub == "wait") return show(p, client.Wait(inv.ctx, a.id, &p.err, a.timeout), tasks::taskValue);
  if (sub == "list") return show(p, client.List(inv.ctx, a.after, a.limit), tasks::taskListValue);
  if (sub == "outputs") return show(p, client.Outputs(inv.ctx, a.id), tasks::taskOutputListValue);
  auto billing = client.Billing(inv.ctx, a.id);
  if (!billing) return p.fail(billing.error());
  if (!p.json) return emitTaskBilling(p.out, p.err, *billing);
  return p.emit(tasks::taskBillingValue(*billing));
}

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
constexpr std::string_view kSummary = "持久任务、结果和费用";
constexpr Subcommand kSubcommands[] = {
    {.name = "create", .summary = kSummary, .options = kCreateOptions},
    {.name = "list", .summary = kSummary, .options = kListOptions, .readsAfterConfiguration = true},
    {.name = "get", .summary = kSummary, .positionals = kTaskId, .readsAfterConfiguration = true},
    {.name = "wait",
     .summary = kSummary,
     .options = kWaitOptions,
     .positionals = kTaskId,
     .readsAfterConfiguration = true},
    {.name = "cancel", .summary = kSummary, .positionals = kTaskId, .readsAfterConfiguration = true},
    {.name = "outputs", .summary = kSummary, .positionals = kTaskId, .readsAfterConfiguration = true},
    {.name = "billing", .summary = kSummary, .positionals = kTaskId, .readsAfterConfiguration = true},
};

}  // namespace

// Tasks are the media API's, under the user's session.
extern constinit const Group tasksGroup = {"tasks", kSubcommands, Settings::MediaApiAndSignIn,
                                           readThenRun<taskArguments, runTasks>};

}  // namespace kelto::command

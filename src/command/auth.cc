#include "command/auth.h"

#include "command/failure.h"
#include "command/group.h"
#include "platform/clock.h"
#include "platform/keyring.h"

namespace kelto::command {

SignedIn::SignedIn(const config::Public& cfg, const platform::Lookup& lookup)
    : client_(cfg, lookup, platform::systemClock()) {}

Result<std::unique_ptr<SignedIn>> SignedIn::Open(const Invocation& inv) {
  std::unique_ptr<SignedIn> s(new SignedIn(inv.cfg, inv.lookup));
  auto vault = auth::Vault::New(inv.cfg, s->client_.platform(), inv.lookup, inv.keys());
  if (!vault) return std::unexpected(vault.error());
  s->vault_ = std::move(*vault);
  s->manager_.emplace(s->client_, *s->vault_, inv.print.err);
  return s;
}

namespace {

enum class Operation { Login, Status, Logout };

Result<Operation> authArguments(const Arguments& args) {
  const std::string_view sub = args.subcommand();
  if (sub == "login") return Operation::Login;
  if (sub == "status") return Operation::Status;
  if (sub == "logout") return Operation::Logout;
  return std::unexpected(usage());
}

// The auth wiring: the client, vault and session manager for one operation, whose result is printed.
int runAuth(const Invocation& inv, const Operation& operation) {
  // The identity check needs the media API even though sign-in itself talks to Corvane.
  if (inv.cfg.apiUrl.empty()) {
    return inv.print.fail(failure(Code::ConfigMissing, "请设置 KELTO_API_URL 以验证登录身份"));
  }
  auto session = SignedIn::Open(inv);
  if (!session) return inv.print.fail(session.error());
  auth::Manager& manager = (*session)->manager();
  if (operation == Operation::Logout) {
    auto result = manager.Logout(inv.ctx);
    if (!result) return inv.print.fail(result.error());
    return inv.print.emit(auth::logoutValue(*result));
  }
  auto id = operation == Operation::Login ? manager.Login(inv.ctx) : manager.Status(inv.ctx);
  if (!id) return inv.print.fail(id.error());
  return inv.print.emit(auth::identityValue(*id));
}

constexpr std::string_view kSummary = "Corvane 登录和会话";
constexpr Subcommand kSubcommands[] = {{"login", kSummary}, {"status", kSummary}, {"logout", kSummary}};

}  // namespace

// Signing in talks to Corvane; the media API is checked by the wiring above, with its own message.
extern constinit const Group authGroup = {"auth", kSubcommands, Settings::SignIn,
                                          readThenRun<authArguments, runAuth>};

}  // namespace kelto::command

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

// The auth wiring: the client, vault and session manager for one operation, whose result is printed.
template <class Operate>
int withManager(const Invocation& inv, Operate operate) {
  // The identity check needs the media API even though sign-in itself talks to Corvane.
  if (inv.cfg.apiUrl.empty()) {
    return inv.print.fail(failure(Code::ConfigMissing, "请设置 KELTO_API_URL 以验证登录身份"));
  }
  auto session = SignedIn::Open(inv);
  if (!session) return inv.print.fail(session.error());
  return operate((*session)->manager());
}

int login(const Invocation& inv, const NoArguments&) {
  return withManager(
      inv, [&](auth::Manager& m) { return printResult(inv.print, m.Login(inv.ctx), auth::identityValue); });
}

int status(const Invocation& inv, const NoArguments&) {
  return withManager(
      inv, [&](auth::Manager& m) { return printResult(inv.print, m.Status(inv.ctx), auth::identityValue); });
}

int logout(const Invocation& inv, const NoArguments&) {
  return withManager(
      inv, [&](auth::Manager& m) { return printResult(inv.print, m.Logout(inv.ctx), auth::logoutValue); });
}

constexpr std::string_view kHelp[] = {"  auth login|status|logout       Corvane 登录和会话"};
constexpr std::string_view kSummary = described(kHelp[0]);
constexpr Subcommand kSubcommands[] = {
    {.name = "login", .summary = kSummary, .run = runs<readNothing, login>},
    {.name = "status", .summary = kSummary, .run = runs<readNothing, status>},
    {.name = "logout", .summary = kSummary, .run = runs<readNothing, logout>},
};

}  // namespace

// Signing in talks to Corvane; the media API is checked by the wiring above, with its own message.
extern constinit const Group authGroup = {"auth", kSubcommands, Settings::SignIn, kHelp};

}  // namespace kelto::command

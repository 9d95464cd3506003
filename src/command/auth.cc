#include "command/auth.h"

#include "command/output.h"
#include "command/run.h"
#include "platform/clock.h"
#include "platform/keyring.h"

namespace kelto::command {

SignedIn::SignedIn(const config::Public& cfg, const platform::Lookup& lookup)
    : client_(cfg, lookup, platform::now) {}

Result<std::unique_ptr<SignedIn>> SignedIn::Open(const config::Public& cfg, const platform::Lookup& lookup,
                                                 platform::Output& progress, const KeyringSource& keys) {
  std::unique_ptr<SignedIn> s(new SignedIn(cfg, lookup));
  auto vault = auth::Vault::New(cfg, s->client_.platform(), lookup, keys());
  if (!vault) return std::unexpected(vault.error());
  s->vault_ = std::move(*vault);
  s->manager_.emplace(s->client_, *s->vault_, progress);
  return s;
}

int authWiring(const platform::Context& ctx, std::string_view subcommand, const config::Public& cfg,
               const platform::Lookup& lookup, platform::Output& out, platform::Output& err, bool json) {
  // The identity check needs the media API even though sign-in itself talks to Corvane.
  if (cfg.apiUrl.empty()) {
    return fail(out, err, json, NewError("CONFIG_MISSING", "请设置 KELTO_API_URL 以验证登录身份", false));
  }
  auto session = SignedIn::Open(cfg, lookup, err);
  if (!session) return fail(out, err, json, session.error());
  return runAuth(ctx, subcommand, (*session)->manager(), out, err, json);
}

int runAuth(const platform::Context& ctx, std::string_view subcommand, auth::Manager& manager,
            platform::Output& out, platform::Output& err, bool json) {
  if (subcommand == "login" || subcommand == "status") {
    auto id = subcommand == "login" ? manager.Login(ctx) : manager.Status(ctx);
    if (!id) return fail(out, err, json, id.error());
    return emit(out, err, json, auth::identityValue(*id));
  }
  if (subcommand == "logout") {
    auto result = manager.Logout(ctx);
    if (!result) return fail(out, err, json, result.error());
    return emit(out, err, json, auth::logoutValue(*result));
  }
  return fail(out, err, json, usage());
}

}  // namespace kelto::command

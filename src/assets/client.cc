/*
 * Performs the registry operations as the signed-in user. A public method first checks its
 * arguments, then goes through `request`, directly or by way of `asset`, and finally compares the
 * decoded record with what was asked for. `request` admits the account, sends the call with the
 * session's token and lets the caller's `Fill` decode the data. Errors found here and failures of
 * the exchange both take their records from the same `failure` table.
 */
#include "assets/client.h"

#include "assets/failure.h"
#include "contracts/page.h"

namespace kelto::assets {

namespace {

std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

// The asset client's side of the exchange: its error table and its allowlist.
class Rules final : public api::Rules {
 public:
  // Only the step decides. A 503 with an HTML page stops at Envelope and becomes
  // `UpstreamInvalid`, while a 503 with the body "{}" stops at Status and becomes
  // `ServiceUnavailable`.
  Error failed(const api::Failure& f) const override {
    switch (f.step) {
      case api::Step::Address:
      case api::Step::Request:
        return failure(Code::InputInvalid);
      case api::Step::Transport:
      case api::Step::Status:
        return failure(Code::ServiceUnavailable);
      case api::Step::Body:
      case api::Step::Envelope:
      case api::Step::Data:
        break;
    }
    return failure(Code::UpstreamInvalid);
  }

  // A code that `serverCode` does not list yields nullopt; the exchange then reports a Status
  // failure, which `failed` turns into `ServiceUnavailable`.
  std::optional<Error> passOn(const Error& server) const override {
    return api::passOnListed<Code>(server, serverCode, failure);
  }
};

}  // namespace

// Members are initialised in the order of their declaration, so `config_` and `http_` are ready
// when `api_` uses them. It must read `config_.apiUrl`, since `config` has been moved from by
// then. `api_` keeps a reference to `clock`, so a clock assigned later takes effect.
Client::Client(config::Public config, auth::UserSession& user, qiv::ByteTransport& bytes,
               platform::Lookup lookup, const platform::HttpClient* loopOf)
    : config_(std::move(config)),
      user_(user),
      bytes_(bytes),
      http_(std::move(lookup), {.bare = false, .repeatable = false, .debug = {}, .loopOf = loopOf}),
      api_(config_.apiUrl, http_, clock) {}

Status Client::request(const platform::Context& ctx, const Call& call, const Fill& fill, std::string* date) {
  return user_.WithUser(ctx, [&](const auth::Identity& id, const std::string& token) -> Status {
    // Decided before the exchange, so nothing is sent with the token of an expired or different
    // account.
    switch (binding_.admit(id, config_.appId)) {
      case auth::AccountBinding::Verdict::Expired:
        return fail(Code::AuthExpired);
      case auth::AccountBinding::Verdict::Other:
        return fail(Code::AuthAccountMismatch);
      case auth::AccountBinding::Verdict::Same:
        break;
    }
    const api::Call request{.method = call.method,
                            .path = call.path,
                            .accessToken = token,
                            .body = call.body,
                            .deadline = call.deadline};
    auto answer = api_.call(ctx, request, Rules());
    if (!answer) return std::unexpected(std::move(answer.error()));
    // `date` is written only after the data has decoded; on any failure the caller's string stays
    // untouched.
    if (!fill(answer->data)) return fail(Code::UpstreamInvalid);
    if (date != nullptr) *date = std::string(platform::findHeader(answer->headers, "Date").value_or(""));
    return {};
  });
}

// Checks only that the data decodes; whether it is the right asset in the right state is left to
// the callers.
Result<Asset> Client::asset(const platform::Context& ctx, const Call& call) {
  Asset out;
  auto done = request(ctx, call, [&](const json::Value& data) {
    auto a = readAsset(data);
    if (a) out = std::move(*a);
    return a.has_value();
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Status Client::ownedBySignedInUser(const platform::Context& ctx, const qiv::Object& object) {
  // An object without any owner field passes without asking the session. A single filled field is
  // enough to require that all three match.
  if (object.app_id.empty() && object.owner_type.empty() && object.owner_id.empty()) return {};
  return user_.WithUser(ctx, [&](const auth::Identity& id, const std::string&) -> Status {
    // `rebind` comes last in the condition, so an object of another owner never reaches the
    // binding.
    if (object.app_id != id.appId || object.owner_type != "user" || object.owner_id != id.globalUserId ||
        !binding_.rebind(id)) {
      return fail(Code::AuthAccountMismatch);
    }
    return {};
  });
}

Result<Asset> Client::Register(const platform::Context& ctx, const qiv::Object& object) {
  if (auto owned = ownedBySignedInUser(ctx, object); !owned) return std::unexpected(std::move(owned.error()));
  const std::string body = json::write(assetReferenceValue(object.key, object.namespace_, object.version_id));
  auto a = asset(ctx, Call{.method = "POST", .path = "/v1/assets", .body = body});
  if (!a) return a;
  // A well-formed asset is not enough: these five fields tie the answer to the very object version
  // that was sent.
  if (!validAsset(*a) || a->namespace_ != object.namespace_ || a->key != object.key ||
      a->versionId != object.version_id || a->size != object.size || a->contentType != object.content_type) {
    return fail(Code::UpstreamInvalid);
  }
  return a;
}

Result<Asset> Client::Get(const platform::Context& ctx, std::string_view id) {
  // Also keeps the path below well formed, as an accepted id holds only "ast_" and hexadecimal
  // digits and needs no escaping.
  if (!assetId(id)) return fail(Code::InputInvalid);
  auto a = asset(ctx, Call{.path = "/v1/assets/" + std::string(id)});
  if (a && (!validAsset(*a) || a->id != id)) return fail(Code::UpstreamInvalid);
  return a;
}

Result<Asset> Client::Delete(const platform::Context& ctx, std::string_view id) {
  if (!assetId(id)) return fail(Code::InputInvalid);
  auto a = asset(ctx, Call{.method = "DELETE", .path = "/v1/assets/" + std::string(id)});
  if (!a) return a;
  // `validAsset` accepts only "ready", so the other members are checked on a copy with that state.
  // The real state is tested separately, and the caller gets the record still saying "deleted".
  Asset asReady = *a;
  asReady.state = "ready";
  if (!validAsset(asReady) || a->id != id || a->state != "deleted") return fail(Code::UpstreamInvalid);
  return a;
}

Result<AssetList> Client::List(const platform::Context& ctx, std::string_view after, int limit) {
  if ((!after.empty() && !assetId(after)) || !contracts::validPageSize(limit))
    return fail(Code::InputInvalid);
  // Parameters in ascending order; both are plain ASCII that needs no escaping.
  std::string path = "/v1/assets?";
  if (!after.empty()) path += "after=" + std::string(after) + "&";
  path += "limit=" + std::to_string(limit);
  AssetList list;
  auto done = request(ctx, Call{.path = path}, [&](const json::Value& data) {
    auto l = readAssetList(data);
    if (l) list = std::move(*l);
    return l.has_value();
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // The cast is harmless because `validPageSize` has already accepted `limit`. An empty cursor
  // marks the last page and is allowed.
  if (list.items.size() > static_cast<std::size_t>(limit) ||
      (!list.nextCursor.empty() && !assetId(list.nextCursor))) {
    return fail(Code::UpstreamInvalid);
  }
  std::string_view previous = after;  // any id is greater than an empty cursor
  for (const Asset& a : list.items) {
    // "Not greater" refuses duplicates as well as wrong order, and also a page that begins with
    // the cursor's own asset: after "ast_…1" the first id must be larger.
    if (!validAsset(a) || a.id <= previous) return fail(Code::UpstreamInvalid);
    // The view points into `list`, which the loop leaves unchanged.
    previous = a.id;
  }
  return list;
}

}  // namespace kelto::assets

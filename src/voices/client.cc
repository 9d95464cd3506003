/*
 * Sends the personal-voice requests and accepts an answer only if it matches what was asked. Each
 * operation checks its arguments, builds the path and body, and hands them to `requestOperation`
 * with a callback that decodes into a local record. There the user's identity is bound, `Rules`
 * judges the exchange and `responseFields` checks the member names, all before the callback runs.
 * The operation then compares the decoded record with its own request (id, generation, hash or
 * quote), so a well-formed answer about something else ends as UpstreamInvalid. The account
 * binding is shared by all calls on one client.
 */
#include "voices/client.h"

#include <algorithm>

#include "contracts/hash.h"
#include "contracts/page.h"
#include "contracts/quote.h"
#include "json/checks.h"
#include "json/document.h"
#include "json/text.h"
#include "json/writer.h"
#include "tasks/patterns.h"
#include "tasks/quotes.h"
#include "tasks/record_io.h"
#include "voices/failure.h"

namespace kelto::voices {

namespace {

// No answer of the voice endpoints nests deeper than this; anything deeper is refused unread.
constexpr int kMaxDepth = 16;
// Bounds the `lines` of a training quote: 1 to 64 pass, an empty array or 65 lines fail.
constexpr std::size_t kMaxLines = 64;

// Returns the bare `std::unexpected`, which converts to `Status` and to every `Result<T>`, so one
// helper serves functions of different return types.
std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

// Null means the member is absent. Callers that dereference the result directly must first have
// had `members` confirm the name.
const json::Value* at(const json::MembersByName& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// Every name in `required`, and no name outside `required` and `allowed`.
bool members(const json::MembersByName& m, std::initializer_list<std::string_view> required,
             std::initializer_list<std::string_view> allowed = {}) {
  // Two passes are needed: the first finds a required name that is missing, the second a name that
  // is in neither list. Names match exactly, so "State" does not stand for "state".
  const auto known = [&](std::string_view name) {
    return std::find(required.begin(), required.end(), name) != required.end() ||
           std::find(allowed.begin(), allowed.end(), name) != allowed.end();
  };
  return std::all_of(required.begin(), required.end(), [&](std::string_view n) { return m.contains(n); }) &&
         std::all_of(m.begin(), m.end(), [&](const auto& member) { return known(member.first); });
}

// The two optional members must be left out when they have no value: `object` refuses nulls, so
// `"expiresAt": null` fails the whole voice.
bool voiceFields(const json::Value& v) {
  auto m = object(v);
  return m &&
         members(*m,
                 {"id", "modelId", "generation", "state", "procurement", "source", "createdAt", "updatedAt"},
                 {"remainingTrainings", "expiresAt"});
}

// Takes a pointer so that the result of `at` can be passed unchecked; an absent amount is simply
// false.
bool amountFields(const json::Value* v) {
  return v != nullptr && nestedFields(*v, {"numerator", "denominator"});
}

// The `||` order matters: the dereferences of `voice` and `sample` are reached only after
// `members` has found both names. Only names and nesting are checked here; whether the values make
// a valid quote is for `validTrainingQuote`.
bool quoteFields(const json::MembersByName& m) {
  if (!members(m, {"id", "modelId", "upstreamModelId", "capabilityVersion", "connectionVersion",
                   "policyVersion", "priceVersion", "priceHash", "requestHash", "expiresAt", "budgetPoints",
                   "estimatedPoints", "lines", "operation", "voice", "sample"}) ||
      !nestedFields(*at(m, "voice"), {"id", "generation"}) ||
      !nestedFields(*at(m, "sample"), {"id", "versionId"}) || !amountFields(at(m, "estimatedPoints"))) {
    return false;
  }
  // Present, as `members` checked; tested again for the optimiser, which cannot see that.
  const json::Value* lines = at(m, "lines");
  if (lines == nullptr || !lines->isArray() || lines->items().empty() || lines->items().size() > kMaxLines)
    return false;
  return std::all_of(lines->items().begin(), lines->items().end(), [](const json::Value& line) {
    auto l = object(line);
    return l && members(*l, {"rateId", "unit", "quantity", "points", "saleCNY"}) &&
           amountFields(at(*l, "points")) && amountFields(at(*l, "saleCNY"));
  });
}

// `output` may be missing, but once present it must name all three ids and nothing else.
bool previewFields(const json::MembersByName& m) {
  const json::Value* output = at(m, "output");
  return members(m, {"voiceId", "generation", "state", "demoText"}, {"taskId", "output"}) &&
         (output == nullptr || nestedFields(*output, {"outputId", "assetId", "versionId"}));
}

// A task without an error omits `errorCode`; sending it as null would be refused, as `object` has
// already run on these members.
bool taskFields(const json::MembersByName& m) {
  return members(m,
                 {"billingState", "cancelRequested", "createdAt", "deliveryState", "generationState", "id",
                  "quoteId", "updatedAt"},
                 {"errorCode"});
}

// The voice client's side of the exchange: its error table, its allowlist, the submission rule and
// its screen of the raw answer.
class Rules final : public api::Rules {
 public:
  // The path is compared whole, so a query or trailing slash on the training path would lose the
  // 202 allowance. `Train` passes the constant itself.
  Rules(std::string_view method, std::string_view path)
      : submission_(method == "POST"), accepts_(path == kTrainingTasksPath) {}

  // For a submission every doubt about the outcome is the same answer: repeat with the same key.
  Error doubtful(Code plain) const { return failure(submission_ ? Code::SubmissionUnconfirmed : plain); }

  // Sorts failures by whether the request may have taken effect. After a lost connection a GET
  // gives ServiceUnavailable and a POST SubmissionUnconfirmed, whereas a bad address or request is
  // InputInvalid for both. Envelope and data failures are UpstreamInvalid whatever the method.
  Error failed(const api::Failure& f) const override {
    switch (f.step) {
      case api::Step::Address:
      case api::Step::Request:
        return failure(Code::InputInvalid);
      case api::Step::Transport:
      case api::Step::Status:
        return doubtful(Code::ServiceUnavailable);
      case api::Step::Body:
        // A success of the wrong kind is judged by its status alone, before its body.
        if (unexpectedSuccess(f.status)) return failure(Code::UpstreamInvalid);
        return doubtful(Code::UpstreamInvalid);
      case api::Step::Envelope:
      case api::Step::Data:
        break;
    }
    return failure(Code::UpstreamInvalid);
  }

  // `serverCode` limits which codes are accepted and `failure` supplies the row, so the text comes
  // from this client's table.
  std::optional<Error> passOn(const Error& server) const override {
    return api::passOnListed<Code>(server, serverCode, failure);
  }

  // The order is deliberate: status first, then the ambiguity and depth check, and only then the
  // parse. Unreadable JSON counts as doubt, so a POST gives SubmissionUnconfirmed; readable JSON
  // that is not an object with exactly one non-null member is UpstreamInvalid.
  Status screen(const platform::Response& answer) const override {
    if (unexpectedSuccess(answer.status)) return fail(Code::UpstreamInvalid);
    if (!unambiguousJSON(answer.body)) return std::unexpected(doubtful(Code::UpstreamInvalid));
    auto doc = json::parse(answer.body);
    auto m = doc ? object(*doc) : std::nullopt;
    if (!m || m->size() != 1) return fail(Code::UpstreamInvalid);
    // The envelope is read leniently, so a success whose one member is "Data" would pass as data.
    const std::string& name = m->begin()->first;
    const bool success = answer.status >= 200 && answer.status <= 299;
    // On a 2xx answer `{"data":…}` and `{"Error":…}` go on to the envelope step, while
    // `{"Data":…}` and any other name stop here. Other statuses are not held to a name.
    if (success && name != "data" && !json::equalFold(name, "error")) return fail(Code::UpstreamInvalid);
    return {};
  }

 private:
  // A POST answered with a 2xx status that says neither "done" nor, where allowed, "accepted".
  bool unexpectedSuccess(int status) const {
    // For example, a 202 is expected from the training-task path but not from `/v1/voices`, and a
    // 204 from neither. GET answers are not judged here.
    if (!submission_ || status < 200 || status > 299) return false;
    return status != 200 && status != 201 && !(accepts_ && status == 202);
  }

  bool submission_;
  bool accepts_;
};

}  // namespace

bool unambiguousJSON(std::string_view text) {
  return json::unambiguous(text, kMaxDepth);
}

// The map holds pointers to the values, so `v` must outlive the result.
std::optional<json::MembersByName> object(const json::Value& v) {
  auto m = json::membersByName(v);
  if (!m || std::any_of(m->begin(), m->end(), [](const auto& member) { return member.second->isNull(); }))
    return std::nullopt;
  return m;
}

bool nestedFields(const json::Value& v, std::initializer_list<std::string_view> names) {
  auto m = object(v);
  return m && m->size() == names.size() && members(*m, names);
}

// Runs before decoding and looks at names, nulls and nesting; the types of plain members are left
// to the readers. A new `Kind` needs a case here, or its answers fall through to false.
bool responseFields(const json::Value& data, Kind kind) {
  auto m = object(data);
  if (!m) return false;
  switch (kind) {
    case Kind::OwnedVoice:
      return voiceFields(data);
    case Kind::OwnedVoiceList: {
      // `nextCursor` is required and may not be null, even on the last page. An empty `items`
      // array passes.
      const json::Value* items = at(*m, "items");
      return members(*m, {"items", "nextCursor"}) && items->isArray() &&
             std::all_of(items->items().begin(), items->items().end(), voiceFields);
    }
    case Kind::VoicePreparation:
      return members(*m, {"operation", "voice", "asset", "requestHash"}) && voiceFields(*at(*m, "voice")) &&
             nestedFields(*at(*m, "asset"), {"id", "versionId"});
    case Kind::VoicePreview:
      return previewFields(*m);
    case Kind::VoiceTrainingQuote:
      return quoteFields(*m);
    case Kind::Task:
      return taskFields(*m);
  }
  return false;
}

// `api_` is built from `config_`, `http_` and `clock`, which the class declares before it and
// which are therefore already constructed. Moving `api_` ahead of them would hand it unconstructed
// members. `config` has been moved from by then, hence `config_.apiUrl`.
Client::Client(config::Public config, auth::UserSession& user, platform::Lookup lookup)
    : config_(std::move(config)), user_(user), http_(std::move(lookup)), api_(config_.apiUrl, http_, clock) {}

// The base URL is checked before the session is asked for a user, so a bad address needs no
// sign-in. `fill` writes to a local of the caller, which must not use it unless the returned
// status is a success.
Status Client::requestOperation(const platform::Context& ctx, const Call& call, const Fill& fill) {
  if (!config::ValidBaseURL(config_.apiUrl)) return fail(Code::InputInvalid);
  return user_.WithUser(ctx, [&](const auth::Identity& id, const std::string& token) -> Status {
    if (token.empty()) return fail(Code::AuthExpired);
    // Settled before the exchange, so nothing is sent with the token of an account other than the
    // bound one.
    switch (binding_.admit(id, config_.appId)) {
      case auth::AccountBinding::Verdict::Expired:
        return fail(Code::AuthExpired);
      case auth::AccountBinding::Verdict::Other:
        return fail(Code::AuthAccountMismatch);
      case auth::AccountBinding::Verdict::Same:
        break;
    }
    // Made anew for each call, since what counts as doubtful depends on the method and path.
    const Rules rules(call.method, call.path);
    const api::Call request{.method = call.method,
                            .path = call.path,
                            .accessToken = token,
                            .idempotencyKey = call.key,
                            .body = call.body};
    auto answer = api_.call(ctx, request, rules);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // `fill` must come second: it then decodes only data whose member names have passed.
    if (!responseFields(answer->data, call.kind) || !fill(answer->data)) return fail(Code::UpstreamInvalid);
    return {};
  });
}

// The id is put into the path unescaped, so `voiceId` has to accept it first.
Result<OwnedVoice> Client::Get(const platform::Context& ctx, std::string_view id) {
  if (!voiceId(id)) return fail(Code::InputInvalid);
  OwnedVoice voice;
  auto done =
      requestOperation(ctx, {"GET", "/v1/voices/" + std::string(id), {}, std::nullopt, Kind::OwnedVoice},
                       [&](const json::Value& data) { return tasks::assign(readOwnedVoice(&data), voice); });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!validVoice(voice) || voice.id != id) return fail(Code::UpstreamInvalid);
  return voice;
}

// With no `after` and a limit of 20 the path is `/v1/voices?limit=20`. The page is checked against
// both arguments, not just on its own.
Result<OwnedVoiceList> Client::List(const platform::Context& ctx, std::string_view after, int limit) {
  if ((!after.empty() && !voiceId(after)) || !contracts::validPageSize(limit))
    return fail(Code::InputInvalid);
  // Form-encoded, parameters in order of name; a voice id needs no escaping.
  std::string path = "/v1/voices?";
  if (!after.empty()) path += "after=" + std::string(after) + "&";
  path += "limit=" + std::to_string(limit);
  OwnedVoiceList page;
  auto done = requestOperation(
      ctx, {"GET", std::move(path), {}, std::nullopt, Kind::OwnedVoiceList},
      [&](const json::Value& data) { return tasks::assign(readOwnedVoiceList(&data), page); });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!validVoicePage(page, after, limit)) return fail(Code::UpstreamInvalid);
  return page;
}

Result<VoicePreparation> Client::Create(const platform::Context& ctx, std::string_view key,
                                        const contracts::VoiceCreateRequest& request) {
  std::string body = json::write(contracts::voiceCreateRequestValue(request));
  if (!tasks::idempotencyKey(key)) return fail(Code::InputInvalid);
  // Nothing is sent that the input rules refuse, whoever built the request.
  if (auto checked = contracts::DecodeVoiceCreateInput(body); !checked)
    return std::unexpected(checked.error());
  VoicePreparation p;
  // Must be taken before `body` is moved into the call; the answer has to repeat this hash.
  const std::string hash = contracts::RequestHash(body);
  auto done = requestOperation(
      ctx, {"POST", "/v1/voices", key, std::move(body), Kind::VoicePreparation},
      [&](const json::Value& data) { return tasks::assign(readVoicePreparation(&data), p); });
  if (!done) return std::unexpected(std::move(done.error()));
  // A new voice has no id to compare yet, hence `nullopt`, and its first generation is 1.
  if (!validPreparation(p, {"voice.train", request.asset, hash, std::nullopt, 1}))
    return fail(Code::UpstreamInvalid);
  return p;
}

Result<VoicePreparation> Client::Prepare(const platform::Context& ctx, std::string_view id,
                                         std::string_view key,
                                         const contracts::VoicePreparationCreateRequest& request) {
  std::string body = json::write(contracts::voicePreparationRequestValue(request));
  if (!voiceId(id) || !tasks::idempotencyKey(key)) return fail(Code::InputInvalid);
  if (auto checked = contracts::DecodeVoicePreparationInput(body); !checked)
    return std::unexpected(checked.error());
  VoicePreparation p;
  // Unlike for `Create`, the hash takes the voice id as well, because the id travels in the path
  // and not in the body.
  const std::string hash = contracts::RetrainingRequestHash(id, body);
  auto done = requestOperation(
      ctx,
      {"POST", "/v1/voices/" + std::string(id) + "/preparations", key, std::move(body),
       Kind::VoicePreparation},
      [&](const json::Value& data) { return tasks::assign(readVoicePreparation(&data), p); });
  if (!done) return std::unexpected(std::move(done.error()));
  // Retraining prepares the next generation: a request expecting generation 3 must be answered
  // with 4.
  if (!validPreparation(p, {"voice.retrain", request.asset, hash, id, request.expectedGeneration + 1}))
    return fail(Code::UpstreamInvalid);
  return p;
}

// The one POST here without an idempotency key.
Result<VoiceTrainingQuote> Client::TrainingQuote(const platform::Context& ctx, std::string_view id,
                                                 const VoiceTrainingQuoteCreateRequest& request) {
  if (!voiceId(id) || !ValidTrainingQuoteInput(request.budgetPoints, request.generation))
    return fail(Code::InputInvalid);
  VoiceTrainingQuote q;
  auto done =
      requestOperation(ctx,
                       {"POST",
                        "/v1/voices/" + std::string(id) + "/training-quotes",
                        {},
                        json::write(trainingQuoteRequestValue(request)),
                        Kind::VoiceTrainingQuote},
                       [&](const json::Value& data) { return tasks::assign(readTrainingQuote(&data), q); });
  if (!done) {
    // Asking for a price trains nothing: an unknown outcome only means asking again.
    if (is(done.error(), Code::SubmissionUnconfirmed)) return fail(Code::QuoteUnconfirmed);
    return std::unexpected(std::move(done.error()));
  }
  // Read once, after the answer has arrived, so both limits use the same instant. With a 15-minute
  // life and a clock at 12:00:00, an expiry of 12:00:00 is refused, 12:15:00 accepted and 12:15:01
  // refused.
  const platform::Time now = clock.now();
  if (!validTrainingQuote(q) || q.voice.id != id || q.voice.generation != request.generation ||
      q.budgetPoints != request.budgetPoints || q.expiresAt.time <= now ||
      q.expiresAt.time > now + tasks::kMaxQuoteLife) {
    return fail(Code::UpstreamInvalid);
  }
  return q;
}

// Only the quote's id is sent. `id` and `purpose` never leave the client, so the check against the
// quote here is what ties the submission to them. Repeating with the same quote and key produces
// the same body.
Result<tasks::Task> Client::Train(const platform::Context& ctx, std::string_view id, std::string_view purpose,
                                  std::string_view key, const VoiceTrainingQuote& quote) {
  if (!tasks::idempotencyKey(key) || !ValidTrainingPurpose(quote, id, purpose))
    return fail(Code::InputInvalid);
  json::Value body = json::Value::object();
  body.add("quoteId", json::Value::string(quote.id));
  tasks::Task t;
  auto done =
      requestOperation(ctx, {"POST", std::string(kTrainingTasksPath), key, json::write(body), Kind::Task},
                       [&](const json::Value& data) { return tasks::assign(tasks::readTask(&data), t); });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!tasks::validTask(t) || t.quoteId != quote.id) return fail(Code::UpstreamInvalid);
  return t;
}

Result<VoicePreview> Client::Preview(const platform::Context& ctx, std::string_view id,
                                     std::int64_t generation) {
  if (!voiceId(id) || generation < 0 || generation > contracts::kMaxVoiceGeneration)
    return fail(Code::InputInvalid);
  // Generation 0 asks for the current one, which the path says by leaving the query out.
  std::string path = "/v1/voices/" + std::string(id) + "/preview";
  // Generation 2, for instance, appends `?generation=2`.
  if (generation != 0) path += "?generation=" + std::to_string(generation);
  VoicePreview p;
  auto done =
      requestOperation(ctx, {"GET", std::move(path), {}, std::nullopt, Kind::VoicePreview},
                       [&](const json::Value& data) { return tasks::assign(readVoicePreview(&data), p); });
  if (!done) return std::unexpected(std::move(done.error()));
  // When 0 was asked, the answer may name whichever generation is current; otherwise it must be
  // the one requested.
  if (!validPreview(p) || p.voiceId != id || (generation != 0 && p.generation != generation))
    return fail(Code::UpstreamInvalid);
  return p;
}

}  // namespace kelto::voices

// The client of the media API's personal-voice endpoints. Every operation goes through one request
// pipeline: bound to the first account it sees, refusing ambiguous JSON and any answer whose members
// differ from its record's, and mapping every failure to the client's own error table. A request that
// may have changed something (every POST) turns each doubtful outcome into SUBMISSION_UNCONFIRMED, so
// the user repeats it with the same body and idempotency key.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "api/exchange.h"
#include "auth/binding.h"
#include "auth/identity.h"
#include "config/config.h"
#include "contracts/error.h"
#include "contracts/voice_preparation.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"
#include "tasks/lifecycle.h"
#include "voices/preparations.h"
#include "voices/preview.h"
#include "voices/training.h"

namespace kelto::voices {

// The record an answer's data must hold.
enum class Kind { OwnedVoice, OwnedVoiceList, VoicePreparation, VoicePreview, VoiceTrainingQuote, Task };

// The one path whose POST may be answered 202 (accepted) as well as 200 or 201.
inline constexpr std::string_view kTrainingTasksPath = "/v1/voice-training-tasks";

// One JSON value, nothing but white space after it, no value inside more than 16 arrays or objects, and
// no object naming a member twice once names are lower-cased (so "state" and "State" collide).
bool unambiguousJSON(std::string_view text);

// An object's members by exact name, none of them null; nullopt for any other value.
std::optional<json::MembersByName> object(const json::Value& v);

// An object without null members whose member names are exactly `names`.
bool nestedFields(const json::Value& v, std::initializer_list<std::string_view> names);

// The member rules of an answer's data for `kind` (which members, nested ones included), checked before
// the data is decoded.
bool responseFields(const json::Value& data, Kind kind);

class Client {
 public:
  // `lookup` supplies the proxy and certificate variables of the environment. Connections close with
  // the client.
  Client(config::Public config, auth::UserSession& user, platform::Lookup lookup);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The clock of the exchanges and of the training quote's expiry check; tests replace it.
  platform::Clock clock = platform::systemClock();

  // A voice of the user. INPUT_INVALID for a bad id (nothing sent); UPSTREAM_INVALID for an answer that
  // is not a valid record of that voice.
  Result<OwnedVoice> Get(const platform::Context& ctx, std::string_view id);

  // One page of the user's voices after `after` (empty for the first page), at most `limit` (1 to 100).
  Result<OwnedVoiceList> List(const platform::Context& ctx, std::string_view after, int limit);

  // Saves the preparation of a new voice / of a retraining of voice `id` under the caller's key, without
  // training or charging anything. The request is checked before anything is sent (its own
  // INPUT_INVALID); the answer must be the preparation of exactly this request (its asset, its hash, the
  // expected generation, "prepared" and "postpaid"), else UPSTREAM_INVALID.
  Result<VoicePreparation> Create(const platform::Context& ctx, std::string_view key,
                                  const contracts::VoiceCreateRequest& request);
  Result<VoicePreparation> Prepare(const platform::Context& ctx, std::string_view id, std::string_view key,
                                   const contracts::VoicePreparationCreateRequest& request);

  // Prices the training of a prepared generation within the budget. Nothing is trained: an unconfirmed
  // answer is SERVICE_UNAVAILABLE, to be asked again. The quote must be for this voice, generation and
  // budget text, and expire within the next 15 minutes, else UPSTREAM_INVALID.
  Result<VoiceTrainingQuote> TrainingQuote(const platform::Context& ctx, std::string_view id,
                                           const VoiceTrainingQuoteCreateRequest& request);

  // Submits exactly the saved quote as the training task of voice `id` for `purpose` ("train" or
  // "retrain") under the caller's key. INPUT_INVALID (nothing sent) for a bad key or a quote of another
  // voice or purpose; SUBMISSION_UNCONFIRMED when the outcome is unknown; UPSTREAM_INVALID for an answer
  // that is not a valid task of this quote.
  Result<tasks::Task> Train(const platform::Context& ctx, std::string_view id, std::string_view purpose,
                            std::string_view key, const VoiceTrainingQuote& quote);

  // Where the training's sample audio of a generation stands (0: the current one). Reads only.
  Result<VoicePreview> Preview(const platform::Context& ctx, std::string_view id, std::int64_t generation);

 private:
  // Fills the target from the answer's data; false when the data does not decode into it.
  using Fill = std::function<bool(const json::Value& data)>;

  struct Call {
    std::string_view method;  // "GET" or "POST"
    std::string path;         // "/v1/..." with any query
    std::string_view key;     // empty: none
    std::optional<std::string> body;
    Kind kind = Kind::OwnedVoice;
  };

  // The one request operation: identity check and account binding, the exchange under the voice
  // client's rules, the member rules of `call.kind`, and the decoding.
  Status requestOperation(const platform::Context& ctx, const Call& call, const Fill& fill);

  config::Public config_;
  auth::UserSession& user_;
  platform::HttpClient http_;
  api::Exchange api_;
  auth::AccountBinding binding_;
};

}  // namespace kelto::voices

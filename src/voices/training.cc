/*
 * Builds the training quote request, converts quotes to and from JSON, and checks a quote by
 * itself and against the voice and purpose it is to be used for. A saved quote passes through
 * DecodeTrainingQuote in a fixed order: size and unambiguous JSON, parsing, the optional envelope,
 * the member set, the types, and finally the value rules. ValidTrainingPurpose repeats the value
 * rules, so it can also be given a quote that did not come through the decoder. None of this looks
 * at the clock.
 */
#include "voices/training.h"

#include "contracts/quote.h"
#include "contracts/voice_preparation.h"
#include "json/binding.h"
#include "json/document.h"
#include "json/writer.h"
#include "tasks/patterns.h"
#include "tasks/quotes.h"
#include "tasks/record_io.h"
#include "voices/client.h"
#include "voices/failure.h"

namespace kelto::voices {

namespace {

// Counted in bytes, and separate from the smaller limit that the preview check has for its output
// version.
constexpr std::size_t kMaxSampleVersion = 500;

std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

// Generation 0, which a voice record may carry, is refused here because a quote is for a training
// that produces generation 1 or a later one.
bool validGeneration(std::int64_t g) {
  return g >= 1 && g <= contracts::kMaxVoiceGeneration;
}

}  // namespace

json::Value trainingQuoteRequestValue(const VoiceTrainingQuoteCreateRequest& r) {
  json::Value v = json::Value::object();
  v.add("budgetPoints", json::Value::string(r.budgetPoints))
      .add("generation", json::Value::number(std::to_string(r.generation)));
  return v;
}

json::Value trainingQuoteValue(const VoiceTrainingQuote& q) {
  json::Value lines = json::Value::array();
  for (const contracts::QuoteLine& l : q.lines) lines.push(contracts::quoteLineValue(l));
  json::Value v = json::Value::object();
  v.add("budgetPoints", json::Value::string(q.budgetPoints))
      .add("capabilityVersion", json::Value::string(q.capabilityVersion))
      .add("connectionVersion", json::Value::string(q.connectionVersion))
      .add("estimatedPoints", contracts::exactAmountValue(q.estimatedPoints))
      .add("expiresAt", tasks::timeValue(q.expiresAt))
      .add("id", json::Value::string(q.id))
      .add("lines", std::move(lines))
      .add("modelId", json::Value::string(q.modelId))
      .add("operation", json::Value::string(q.operation))
      .add("policyVersion", json::Value::string(q.policyVersion))
      .add("priceHash", json::Value::string(q.priceHash))
      .add("priceVersion", json::Value::string(q.priceVersion))
      .add("requestHash", json::Value::string(q.requestHash))
      .add("sample", contracts::inputAssetValue(q.sample))
      .add("upstreamModelId", json::Value::string(q.upstreamModelId))
      .add("voice", contracts::inputVoiceValue(q.voice));
  return v;
}

std::optional<VoiceTrainingQuote> readTrainingQuote(const json::Value* v) {
  // The empty quote counts as a successful read; validTrainingQuote rejects it at its first empty
  // version.
  if (v == nullptr || v->isNull()) return VoiceTrainingQuote{};
  json::Fields f(*v, json::Mode::Strict);
  VoiceTrainingQuote q;
  q.budgetPoints = f.text("budgetPoints");
  q.capabilityVersion = f.text("capabilityVersion");
  q.connectionVersion = f.text("connectionVersion");
  q.estimatedPoints = f.read("estimatedPoints", contracts::readExactAmount);
  q.expiresAt = f.read("expiresAt", contracts::readTimestamp);
  q.id = f.text("id");
  q.lines = f.list("lines", contracts::readQuoteLine);
  q.modelId = f.text("modelId");
  q.operation = f.text("operation");
  q.policyVersion = f.text("policyVersion");
  q.priceHash = f.text("priceHash");
  q.priceVersion = f.text("priceVersion");
  q.requestHash = f.text("requestHash");
  q.sample = f.read("sample", contracts::readInputAsset);
  q.upstreamModelId = f.text("upstreamModelId");
  q.voice = f.read("voice", contracts::readInputVoice);
  if (!f.ok()) return std::nullopt;
  return q;
}

bool ValidTrainingQuoteInput(std::string_view budgetPoints, std::int64_t generation) {
  auto budget = tasks::decimalAmount(budgetPoints);
  // The budget is dereferenced only after it is known to have parsed, so malformed text gives
  // false just as zero does.
  return budget && *budget > 0 && validGeneration(generation);
}

bool validTrainingQuote(const VoiceTrainingQuote& q) {
  for (const std::string* s :
       {&q.capabilityVersion, &q.connectionVersion, &q.policyVersion, &q.priceVersion, &q.upstreamModelId}) {
    if (s->empty()) return false;
  }
  // The expiry only has to be set; a quote whose time has passed is still valid by these rules.
  if (!tasks::quoteId(q.id) || !tasks::hash(q.priceHash) || !tasks::hash(q.requestHash) ||
      q.expiresAt.zero() || q.modelId != contracts::kVoiceCloneModel || !voiceId(q.voice.id) ||
      !validGeneration(q.voice.generation) || !tasks::assetId(q.sample.id) || q.sample.versionId.empty() ||
      q.sample.versionId.size() > kMaxSampleVersion) {
    return false;
  }
  // Ties the two members both ways: voice.retrain with generation 1 fails, and so does voice.train
  // with generation 2.
  if (q.operation != (q.voice.generation == 1 ? "voice.train" : "voice.retrain")) return false;
  auto budget = tasks::decimalAmount(q.budgetPoints);
  auto estimated = contracts::exactAmount(q.estimatedPoints);
  auto sum = tasks::linesTotal(q.lines);
  // Compares exact amounts, with no rounding tolerance. Lines of 500 and 7/20 points add up to
  // 10007/20, so the estimate must be that same value, and a budget of 1000 covers it. An estimate
  // equal to the budget passes.
  return budget && *budget > 0 && estimated && *estimated <= *budget && sum && *sum == *estimated;
}

Result<VoiceTrainingQuote> DecodeTrainingQuote(std::string_view bytes) {
  const auto invalid = [] { return fail(Code::InputInvalid); };
  // The size is tested first, so input over the limit is neither scanned nor parsed.
  if (bytes.size() > tasks::kMaxSavedQuote || !unambiguousJSON(bytes)) return invalid();
  auto doc = json::parse(bytes);
  if (!doc) return invalid();
  // The envelope that `voices training-quote --json` prints is accepted as it stands.
  const json::Value* quote = &*doc;
  // Unwraps only an object whose single member is data; with a second member beside it, the whole
  // object is judged as a bare quote. The pointer leads into doc, which therefore has to stay
  // alive until the quote has been read.
  if (auto m = object(*doc); m && m->size() == 1 && m->begin()->first == "data") quote = m->begin()->second;
  // The member set has to be checked before reading, since readTrainingQuote is meant for data
  // that has passed this step. The value rules follow because a readable quote may still
  // contradict itself.
  if (!responseFields(*quote, Kind::VoiceTrainingQuote)) return invalid();
  auto q = readTrainingQuote(quote);
  if (!q || !validTrainingQuote(*q)) return invalid();
  return std::move(*q);
}

bool ValidTrainingPurpose(const VoiceTrainingQuote& q, std::string_view id, std::string_view purpose) {
  // Purpose is limited to the two words before it is joined to the prefix. For a valid quote of
  // generation 1, train matches voice.train and retrain gives false; from generation 2 on it is
  // the reverse.
  return (purpose == "train" || purpose == "retrain") && validTrainingQuote(q) && q.voice.id == id &&
         q.operation == "voice." + std::string(purpose);
}

}  // namespace kelto::voices

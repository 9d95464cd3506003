/*
 * Reads and writes the requests that prepare a voice, either a new one or a retraining. Both
 * decoders go through decode(), which first has voicePreparationFields check the names and nulls
 * of the document, then reads the members by type, and last has validVoicePreparation check the
 * values. The two kinds differ in one member, modelId or expectedGeneration, which each decoder
 * reads and checks in a lambda. Failures at any of these steps give the same error.
 */
#include "contracts/voice_preparation.h"

#include <array>

#include "contracts/failure.h"
#include "contracts/hash.h"
#include "contracts/one_of.h"
#include "contracts/text.h"
#include "json/binding.h"
#include "json/checks.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::contracts {

namespace {

constexpr std::size_t kMinDemoText = 4;
constexpr std::size_t kMaxDemoText = 300;
constexpr std::size_t kMaxText = 20000;
constexpr std::size_t kMaxVersionId = 200;

using Members = json::MembersByName;

Error invalid() {
  return failure(Code::VoicePreparationInvalid);
}

const json::Value* find(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

std::optional<Members> members(const json::Value* v) {
  // Accepts the nullptr that find gives for an absent name, so the two calls can be nested without
  // a test between them.
  if (v == nullptr) return std::nullopt;
  return json::membersByName(*v);
}

// Missing or null reads as empty options, which the value rules refuse.
std::optional<VoicePreparationOptions> readOptions(const json::Value* v) {
  if (v == nullptr || v->isNull()) return VoicePreparationOptions{};
  json::Fields f(*v, json::Mode::Strict);
  VoicePreparationOptions o;
  o.demoText = f.text("demoText");
  // These four stay optional so that a member left out differs from false, 0 or an empty text;
  // voicePreparationOptionsValue then writes just those that were given.
  o.disableVolumeNormalization = f.optional("disableVolumeNormalization", json::readBool);
  o.enableAudioDenoise = f.optional("enableAudioDenoise", json::readBool);
  o.language = f.optional("language", json::readInt64);
  o.text = f.optional("text", json::readString);
  if (!f.ok()) return std::nullopt;
  return o;
}

// Reads a document whose shape passes; `model` reads the member that tells a new voice from a
// retraining into the request, and says whether its value is allowed.
template <class Request, class Model>
Result<Request> decode(std::string_view bytes, bool retraining, Model model) {
  // The shape check parses the bytes for itself and hands back only a bool, so they are parsed
  // again below.
  if (!voicePreparationFields(bytes, retraining)) return std::unexpected(invalid());
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(invalid());
  json::Fields f(*doc, json::Mode::Strict);
  Request r;
  r.asset = f.read("asset", readInputAsset);
  r.options = f.read("options", readOptions);
  // model reads its member through f, so it must run before f.ok() is asked, or a failure in that
  // read would go unseen.
  const bool allowed = model(f, r);
  if (!allowed || !f.ok() || !validVoicePreparation(r.asset, r.options)) return std::unexpected(invalid());
  return r;
}

}  // namespace

json::Value voicePreparationOptionsValue(const VoicePreparationOptions& o) {
  json::Value v = json::Value::object();
  v.add("demoText", json::Value::string(o.demoText));
  // The test is for presence, not for the value: a stored false is written as false, and language
  // 0 is written too.
  if (o.disableVolumeNormalization)
    v.add("disableVolumeNormalization", json::Value::boolean(*o.disableVolumeNormalization));
  if (o.enableAudioDenoise) v.add("enableAudioDenoise", json::Value::boolean(*o.enableAudioDenoise));
  if (o.language) v.add("language", json::Value::number(std::to_string(*o.language)));
  if (o.text) v.add("text", json::Value::string(*o.text));
  return v;
}

json::Value voiceCreateRequestValue(const VoiceCreateRequest& r) {
  json::Value v = json::Value::object();
  v.add("asset", inputAssetValue(r.asset))
      .add("modelId", json::Value::string(r.modelId))
      .add("options", voicePreparationOptionsValue(r.options));
  return v;
}

json::Value voicePreparationRequestValue(const VoicePreparationCreateRequest& r) {
  json::Value v = json::Value::object();
  v.add("asset", inputAssetValue(r.asset))
      .add("expectedGeneration", json::Value::number(std::to_string(r.expectedGeneration)))
      .add("options", voicePreparationOptionsValue(r.options));
  return v;
}

bool voicePreparationFields(std::string_view bytes, bool retraining) {
  if (bytes.empty() || bytes.size() > kMaxVoicePreparation || !validUtf8(bytes) || !json::uniqueObject(bytes))
    return false;
  auto doc = json::parse(bytes);
  auto top = doc ? json::membersByName(*doc) : std::nullopt;
  // Three members in all, and three different names found below, leave no room for another. A
  // retraining that also carries modelId fails here.
  if (!top || top->size() != 3) return false;
  for (std::string_view name : {retraining ? "expectedGeneration" : "modelId", "asset", "options"}) {
    const json::Value* v = find(*top, name);
    if (v == nullptr || v->isNull()) return false;
  }
  auto asset = members(find(*top, "asset"));
  if (!asset || asset->size() != 2 || !asset->contains("id") || !asset->contains("versionId")) return false;
  auto options = members(find(*top, "options"));
  // demoText is the one required option. The others may be absent but not null, and a name outside
  // the list is refused.
  if (!options || !options->contains("demoText")) return false;
  for (const auto& [name, value] : *options) {
    if (!oneOf(name, {"text", "demoText", "language", "enableAudioDenoise", "disableVolumeNormalization"}) ||
        value->isNull()) {
      return false;
    }
  }
  return true;
}

bool validVoicePreparation(const InputAsset& asset, const VoicePreparationOptions& o) {
  // Counts characters, not bytes: two characters of three bytes each make 6 bytes but count as 2,
  // below the minimum of 4. Malformed UTF-8 gives no count and is refused by the test of demo. The
  // limits on versionId and text are in bytes. An absent language passes, as do 0 to 5 and 8,
  // while 6 and 7 do not.
  const auto demo = characterCount(o.demoText);
  return assetId(asset.id) && !asset.versionId.empty() && asset.versionId.size() <= kMaxVersionId &&
         validUtf8(asset.versionId) && demo && *demo >= kMinDemoText && *demo <= kMaxDemoText &&
         !blank(o.demoText) && (!o.text || (o.text->size() <= kMaxText && validUtf8(*o.text))) &&
         (!o.language || (*o.language >= 0 && *o.language <= 5) || *o.language == 8);
}

// The voice id is part of the hashed record, so the same body for two voices makes two different
// records. The id is quoted and escaped, but body goes in as it stands, so it must already be one
// JSON value for the record to be JSON.
std::string RetrainingRequestHash(std::string_view voiceId, std::string_view body) {
  std::string record = R"({"voiceId":)";
  json::appendQuoted(record, voiceId);
  record += R"(,"input":)";
  record += body;
  record += '}';
  return RequestHash(record);
}

Result<VoiceCreateRequest> DecodeVoiceCreateInput(std::string_view bytes) {
  // false makes the shape check ask for modelId, and kVoiceCloneModel is the one value accepted
  // for it.
  return decode<VoiceCreateRequest>(bytes, false, [](json::Fields& f, VoiceCreateRequest& r) {
    r.modelId = f.text("modelId");
    return r.modelId == kVoiceCloneModel;
  });
}

Result<VoicePreparationCreateRequest> DecodeVoicePreparationInput(std::string_view bytes) {
  return decode<VoicePreparationCreateRequest>(
      bytes, true, [](json::Fields& f, VoicePreparationCreateRequest& r) {
        // true makes the shape check ask for expectedGeneration in place of modelId. Generations
        // count from 1 here, so 0 is refused.
        r.expectedGeneration = f.integer("expectedGeneration");
        return r.expectedGeneration >= 1 && r.expectedGeneration <= kMaxExpectedGeneration;
      });
}

}  // namespace kelto::contracts

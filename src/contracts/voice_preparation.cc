#include "contracts/voice_preparation.h"

#include <array>

#include "contracts/failure.h"
#include "contracts/hash.h"
#include "contracts/one_of.h"
#include "contracts/text.h"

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
  if (v == nullptr) return std::nullopt;
  return json::membersByName(*v);
}

// A present member must have its type; an absent one stays absent.
template <class T, class Read>
bool optional(const Members& m, std::string_view name, std::optional<T>& out, Read read) {
  const json::Value* v = find(m, name);
  if (v == nullptr) return true;
  auto value = read(v);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

std::optional<InputAsset> readAsset(const json::Value* v) {
  auto m = members(v);
  if (!m) return std::nullopt;
  auto id = json::readString(find(*m, "id"));
  auto version = json::readString(find(*m, "versionId"));
  if (!id || !version) return std::nullopt;
  return InputAsset{std::move(*id), std::move(*version)};
}

std::optional<VoicePreparationOptions> readOptions(const json::Value* v) {
  auto m = members(v);
  if (!m) return std::nullopt;
  VoicePreparationOptions o;
  auto demo = json::readString(find(*m, "demoText"));
  if (!demo || !optional(*m, "disableVolumeNormalization", o.disableVolumeNormalization, json::readBool) ||
      !optional(*m, "enableAudioDenoise", o.enableAudioDenoise, json::readBool) ||
      !optional(*m, "language", o.language, json::readInt64) ||
      !optional(*m, "text", o.text, json::readString)) {
    return std::nullopt;
  }
  o.demoText = std::move(*demo);
  return o;
}

// Reads a document whose shape passes; `model` reads the member that tells a new voice from a
// retraining into the request, and says whether its value is allowed.
template <class Request, class Model>
Result<Request> decode(std::string_view bytes, bool retraining, Model model) {
  if (!voicePreparationFields(bytes, retraining)) return std::unexpected(invalid());
  auto doc = json::parse(bytes);
  auto top = doc ? json::membersByName(*doc) : std::nullopt;
  if (!top) return std::unexpected(invalid());
  Request r;
  auto asset = readAsset(find(*top, "asset"));
  auto options = readOptions(find(*top, "options"));
  if (!asset || !options || !model(*top, r) || !validVoicePreparation(*asset, *options))
    return std::unexpected(invalid());
  r.asset = std::move(*asset);
  r.options = std::move(*options);
  return r;
}

}  // namespace

json::Value voicePreparationOptionsValue(const VoicePreparationOptions& o) {
  json::Value v = json::Value::object();
  v.add("demoText", json::Value::string(o.demoText));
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
  if (!top || top->size() != 3) return false;
  for (std::string_view name : {retraining ? "expectedGeneration" : "modelId", "asset", "options"}) {
    const json::Value* v = find(*top, name);
    if (v == nullptr || v->isNull()) return false;
  }
  auto asset = members(find(*top, "asset"));
  if (!asset || asset->size() != 2 || !asset->contains("id") || !asset->contains("versionId")) return false;
  auto options = members(find(*top, "options"));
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
  const auto demo = characterCount(o.demoText);
  return assetId(asset.id) && !asset.versionId.empty() && asset.versionId.size() <= kMaxVersionId &&
         validUtf8(asset.versionId) && demo && *demo >= kMinDemoText && *demo <= kMaxDemoText &&
         !blank(o.demoText) && (!o.text || (o.text->size() <= kMaxText && validUtf8(*o.text))) &&
         (!o.language || (*o.language >= 0 && *o.language <= 5) || *o.language == 8);
}

std::string RetrainingRequestHash(std::string_view voiceId, std::string_view body) {
  std::string record = R"({"voiceId":)";
  json::appendQuoted(record, voiceId);
  record += R"(,"input":)";
  record += body;
  record += '}';
  return RequestHash(record);
}

Result<VoiceCreateRequest> DecodeVoiceCreateInput(std::string_view bytes) {
  return decode<VoiceCreateRequest>(bytes, false, [](const Members& top, VoiceCreateRequest& r) {
    auto model = json::readString(find(top, "modelId"));
    if (!model || *model != kVoiceCloneModel) return false;
    r.modelId = std::move(*model);
    return true;
  });
}

Result<VoicePreparationCreateRequest> DecodeVoicePreparationInput(std::string_view bytes) {
  return decode<VoicePreparationCreateRequest>(
      bytes, true, [](const Members& top, VoicePreparationCreateRequest& r) {
        auto generation = json::readInt64(find(top, "expectedGeneration"));
        if (!generation || *generation < 1 || *generation > kMaxExpectedGeneration) return false;
        r.expectedGeneration = *generation;
        return true;
      });
}

}  // namespace kelto::contracts

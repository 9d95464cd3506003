// The document that describes a voice preparation: the user's own audio asset version, the voice model
// (a new voice) or the generation the user expects to replace (a retraining), and the cloning options.
// Both sides read it with the same strict reader: the command layer on the user's input, the voice
// client on the exact body it is about to send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.h"
#include "contracts/quote.h"
#include "json/document.h"

namespace kelto::contracts {

// The only model personal voices are cloned with.
inline constexpr std::string_view kVoiceCloneModel = "seed-icl-2.0";
// The largest preparation document read.
inline constexpr std::size_t kMaxVoicePreparation = 262144;
// The next generation of a retrained voice must stay within 2^53 - 1.
inline constexpr std::int64_t kMaxExpectedGeneration = 9007199254740990;

struct VoicePreparationOptions {
  std::string demoText;
  std::optional<bool> disableVolumeNormalization;
  std::optional<bool> enableAudioDenoise;
  std::optional<std::int64_t> language;  // passed on unchanged; one of 0, 1, 2, 3, 4, 5, 8
  std::optional<std::string> text;
};

// A new voice.
struct VoiceCreateRequest {
  InputAsset asset;
  std::string modelId;
  VoicePreparationOptions options;
};

// A retraining of an existing voice at `expectedGeneration`.
struct VoicePreparationCreateRequest {
  InputAsset asset;
  std::int64_t expectedGeneration = 0;
  VoicePreparationOptions options;
};

// JSON forms with the members in declaration order; absent options are left out.
json::Value voicePreparationOptionsValue(const VoicePreparationOptions& o);
json::Value voiceCreateRequestValue(const VoiceCreateRequest& r);
json::Value voicePreparationRequestValue(const VoicePreparationCreateRequest& r);

// The shape of a document: 1 to 262,144 bytes of UTF-8, one object with no repeated name at any level,
// exactly `modelId` (or, retraining, `expectedGeneration`), `asset` and `options`, none null; `asset`
// exactly `id` and `versionId`; `options` with `demoText` and only the known option names, none null.
// Names are compared exactly.
bool voicePreparationFields(std::string_view bytes, bool retraining);

// The value rules: an asset id, a version id of 1 to 200 bytes of UTF-8, a demo text of 4 to 300
// characters that is not blank, a text of at most 20,000 bytes of UTF-8, a language of the known set.
bool validVoicePreparation(const InputAsset& asset, const VoicePreparationOptions& options);

// The hash a retraining preparation is known by on both sides: the request hash of
// {"voiceId": voiceId, "input": body}, with the body as sent.
std::string RetrainingRequestHash(std::string_view voiceId, std::string_view body);

// Read a document under the shape and value rules; a new voice's model must be seed-icl-2.0, a
// retraining's generation 1 to 2^53 - 2. Every failure is the same INPUT_INVALID error.
Result<VoiceCreateRequest> DecodeVoiceCreateInput(std::string_view bytes);
Result<VoicePreparationCreateRequest> DecodeVoicePreparationInput(std::string_view bytes);

}  // namespace kelto::contracts

// Personal voice records as the client accepts them, and the checks a preparation answer must pass to
// be the preparation of the request that was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/amount.h"
#include "contracts/quote.h"
#include "json/document.h"

namespace kelto::voices {

struct OwnedVoice {
  contracts::Timestamp createdAt;
  std::optional<contracts::Timestamp> expiresAt;
  std::int64_t generation = 0;
  std::string id;
  std::string modelId;
  std::string procurement;  // prepaid, postpaid
  std::optional<std::int64_t> remainingTrainings;
  std::string source;
  std::string state;  // ready, active, failed, expired, unknown, prepared, training
  contracts::Timestamp updatedAt;
};

// One page of the user's voices; `nextCursor` is empty at the end of the list.
struct OwnedVoiceList {
  std::vector<OwnedVoice> items;
  std::string nextCursor;
};

struct VoicePreparation {
  contracts::InputAsset asset;
  std::string operation;  // voice.train (a new voice), voice.retrain
  std::string requestHash;
  OwnedVoice voice;
};

// JSON forms with the members in declaration order; absent optional members are left out.
json::Value ownedVoiceValue(const OwnedVoice& v);
json::Value ownedVoiceListValue(const OwnedVoiceList& l);
json::Value voicePreparationValue(const VoicePreparation& p);

// Strict readers by member name, for data whose member set has passed responseFields: a value of the
// wrong JSON type is refused (nullopt); missing or null reads as an empty record.
std::optional<OwnedVoice> readOwnedVoice(const json::Value* v);
std::optional<OwnedVoiceList> readOwnedVoiceList(const json::Value* v);
std::optional<VoicePreparation> readVoicePreparation(const json::Value* v);

// "voc_" and 32 lower-case hexadecimal digits.
bool voiceId(std::string_view s);

// The value rules of a voice: its id, the voice model, a generation and remaining trainings not below
// zero, known state and procurement, the recorded-status source, set times with the update not before
// the creation.
bool validVoice(const OwnedVoice& v);

// A page answering `after` and `limit`: at most `limit` valid voices in strictly ascending id order
// above `after`, and a cursor that is empty or the last voice's id.
bool validVoicePage(const OwnedVoiceList& page, std::string_view after, int limit);

// What a preparation answer must say about the request that was sent.
struct ExpectedPreparation {
  std::string_view operation;
  const contracts::InputAsset& asset;
  std::string_view requestHash;
  std::optional<std::string_view> voiceId;  // a retraining names its voice
  std::int64_t generation = 1;
};
bool validPreparation(const VoicePreparation& p, const ExpectedPreparation& expected);

}  // namespace kelto::voices

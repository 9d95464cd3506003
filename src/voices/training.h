// Training quotes: the request, the quote record with its value rules, the reader of a saved quote, and
// the tie between a quote and the voice and purpose the user names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/amount.h"
#include "contracts/error.h"
#include "contracts/quote.h"
#include "json/document.h"

namespace kelto::voices {

struct VoiceTrainingQuoteCreateRequest {
  std::string budgetPoints;
  std::int64_t generation = 0;
};

struct VoiceTrainingQuote {
  std::string budgetPoints;
  std::string capabilityVersion;
  std::string connectionVersion;
  contracts::ExactAmount estimatedPoints;
  contracts::Timestamp expiresAt;
  std::string id;
  std::vector<contracts::QuoteLine> lines;
  std::string modelId;
  std::string operation;  // voice.train (generation 1), voice.retrain
  std::string policyVersion;
  std::string priceHash;
  std::string priceVersion;
  std::string requestHash;
  contracts::InputAsset sample;
  std::string upstreamModelId;
  contracts::InputVoice voice;
};

// The request as it is sent: {"budgetPoints","generation"}.
json::Value trainingQuoteRequestValue(const VoiceTrainingQuoteCreateRequest& r);
// Members in declaration order.
json::Value trainingQuoteValue(const VoiceTrainingQuote& q);
// A strict reader by member name of data whose member set has passed responseFields; nullopt when a value
// has the wrong type, an empty quote for a missing or null one.
std::optional<VoiceTrainingQuote> readTrainingQuote(const json::Value* v);

// A budget of at most 64 characters in the decimal form (digits, optionally "." and 1 to 18 digits)
// greater than zero, and a generation from 1 to 2^53 - 1.
bool ValidTrainingQuoteInput(std::string_view budgetPoints, std::int64_t generation);

// Every value rule of a quote: ids, hashes and versions; the voice model; a voice and a sample of the
// right forms; the operation that fits the generation (voice.train exactly for generation 1); 1 to 64
// lines priced at 100 points per yuan with distinct rates, adding up exactly to an estimate within the
// budget.
bool validTrainingQuote(const VoiceTrainingQuote& q);

// Reads a saved quote: the bare quote or the {"data":...} envelope `--json` printed for it, at most
// 262,144 bytes of unambiguous JSON with the exact members and valid values. Every failure is
// INPUT_INVALID. The expiry is not compared with the clock.
Result<VoiceTrainingQuote> DecodeTrainingQuote(std::string_view bytes);

// The quote is valid, for voice `id`, and its operation is "voice." + `purpose`, which is "train" or
// "retrain".
bool ValidTrainingPurpose(const VoiceTrainingQuote& q, std::string_view id, std::string_view purpose);

}  // namespace kelto::voices

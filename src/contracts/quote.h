// The quote request a user supplies, its strict reader and its serialised form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.h"
#include "json/document.h"

namespace kelto::contracts {

// An asset version given as input.
struct InputAsset {
  std::string id;
  std::string versionId;
};

// The user's own voice at one generation.
struct InputVoice {
  std::int64_t generation = 0;
  std::string id;
};

struct QuoteCreateRequest {
  std::vector<InputAsset> assets;  // always sent, possibly empty
  std::string budgetPoints;
  std::string modelId;
  std::string options;  // a JSON object, as the text the user gave
  std::string prompt;
  std::optional<InputVoice> voice;  // left out when absent
};

// Limits of a quote request.
inline constexpr std::size_t kMaxQuoteInput = 262144;
inline constexpr std::size_t kMaxPrompt = 20000;
inline constexpr std::size_t kMaxOptions = 16384;
inline constexpr std::size_t kMaxAssets = 10;
inline constexpr std::int64_t kMaxVoiceGeneration = 9007199254740991;  // 2^53 - 1

json::Value inputAssetValue(const InputAsset& a);
// Strict readers by member name (any letter case); missing or null reads as an empty record. nullopt
// when a member is unknown or of the wrong type.
std::optional<InputAsset> readInputAsset(const json::Value* v);
std::optional<InputVoice> readInputVoice(const json::Value* v);
json::Value inputVoiceValue(const InputVoice& v);

// Compact JSON with the members in declaration order; `options` goes out as its own text without
// insignificant white space. nullopt when `options` is not one JSON value (an empty one is null).
std::optional<std::string> EncodeQuoteInput(const QuoteCreateRequest& r);

// One JSON value without the white space between its tokens, escapes kept as written (and <, >, &,
// U+2028, U+2029 escaped as the writer escapes them); nullopt when the text is not one JSON value.
std::optional<std::string> CompactJSON(std::string_view text);

// Reads a quote request strictly and checks every input rule. Every failure is the same
// INPUT_INVALID error, so the message does not reveal which rule failed.
Result<QuoteCreateRequest> DecodeQuoteInput(std::string_view text);

// "ast_" and 32 lower-case hexadecimal digits.
bool assetId(std::string_view s);

}  // namespace kelto::contracts

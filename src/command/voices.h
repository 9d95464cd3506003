// `voices <subcommand>`: the user's personal voices, their preparation, training quote, training and
// preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/group.h"
#include "command/invocation.h"
#include "contracts/error.h"
#include "contracts/page.h"
#include "contracts/voice_preparation.h"
#include "platform/console.h"
#include "voices/preparations.h"
#include "voices/preview.h"
#include "voices/training.h"

namespace kelto::command {

// One `voices` command line, read.
struct VoiceArguments {
  std::string id;                           // the voice (every subcommand but list and create)
  std::string after;                        // list
  int limit = contracts::kDefaultPageSize;  // list
  std::string key;                          // create, prepare, train, retrain: the user's idempotency key
  std::optional<contracts::VoiceCreateRequest> create;
  std::optional<contracts::VoicePreparationCreateRequest> prepare;
  std::optional<voices::VoiceTrainingQuoteCreateRequest> quote;  // training-quote
  std::optional<voices::VoiceTrainingQuote> training;            // train, retrain: the saved quote
  std::int64_t generation = 0;                                   // preview: 0 for the current one
};

// The readers of the `voices` subcommands, one each, with any "@" file they name. USAGE_ERROR for a
// broken argument rule; INPUT_INVALID for an unreadable file, a preparation that breaks its input
// rules, or a saved quote that is invalid or belongs to another voice or purpose. They have no effect
// beyond reading the files they name.
Result<VoiceArguments> voiceCreateArguments(const Arguments& args);
Result<VoiceArguments> voicePrepareArguments(const Arguments& args);
Result<VoiceArguments> voiceListArguments(const Arguments& args);
Result<VoiceArguments> voiceGetArguments(const Arguments& args);
Result<VoiceArguments> voicePreviewArguments(const Arguments& args);
Result<VoiceArguments> voiceTrainingQuoteArguments(const Arguments& args);
Result<VoiceArguments> voiceTrainArguments(const Arguments& args);
Result<VoiceArguments> voiceRetrainArguments(const Arguments& args);

// The runners print the record in the envelope with --json, otherwise the text of each subcommand
// (notices of training-quote and train/retrain on standard error).

// The text block of a voice; false when the write failed.
bool emitVoice(platform::Output& out, const voices::OwnedVoice& voice);
// The text of a training preview; false when the write failed.
bool emitVoicePreview(platform::Output& out, const voices::VoicePreview& preview);

// The text as a double-quoted string: `"` and `\` escaped, control and other non-printable characters
// (and bytes that are not UTF-8) as backslash escapes, printable characters as they are.
std::string quotedText(std::string_view text);

}  // namespace kelto::command

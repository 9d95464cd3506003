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
#include "contracts/voice_preparation.h"
#include "platform/console.h"
#include "voices/preparations.h"
#include "voices/preview.h"
#include "voices/training.h"

namespace kelto::command {

// One `voices` command line, read.
struct VoiceArguments {
  std::string_view subcommand;
  std::string id;     // the voice (every subcommand but list and create)
  std::string after;  // list
  int limit = 20;     // list
  std::string key;    // create, prepare, train, retrain: the user's idempotency key
  std::optional<contracts::VoiceCreateRequest> create;
  std::optional<contracts::VoicePreparationCreateRequest> prepare;
  std::optional<voices::VoiceTrainingQuoteCreateRequest> quote;  // training-quote
  std::optional<voices::VoiceTrainingQuote> training;            // train, retrain: the saved quote
  std::int64_t generation = 0;                                   // preview: 0 for the current one
};

// Reads the arguments of a `voices` subcommand, with any "@" file they name. USAGE_ERROR for a broken
// argument rule; INPUT_INVALID for an unreadable file, a preparation that breaks its input rules, or a
// saved quote that is invalid or belongs to another voice or purpose. Has no effect beyond reading
// the files it names.
Result<VoiceArguments> voiceArguments(const Arguments& args);

// Runs the command and prints its result: the record in the envelope with --json, otherwise the text
// of each subcommand (notices of training-quote and train/retrain on standard error). Returns the exit
// status.
int runVoices(const Invocation& inv, const VoiceArguments& args);

// The text block of a voice; false when the write failed.
bool emitVoice(platform::Output& out, const voices::OwnedVoice& voice);
// The text of a training preview; false when the write failed.
bool emitVoicePreview(platform::Output& out, const voices::VoicePreview& preview);

// The text as a double-quoted string: `"` and `\` escaped, control and other non-printable characters
// (and bytes that are not UTF-8) as backslash escapes, printable characters as they are.
std::string quotedText(std::string_view text);

}  // namespace kelto::command

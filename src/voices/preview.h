// The training preview: where the sample audio of a voice generation stands, and where it is stored
// once ready.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include "json/document.h"

namespace kelto::voices {

struct VoicePreviewOutput {
  std::string assetId;
  std::string outputId;
  std::string versionId;
};

struct VoicePreview {
  std::string demoText;
  std::int64_t generation = 0;  // 0: the voice has no generation yet
  std::optional<VoicePreviewOutput> output;
  std::string state;  // not_started, pending, unknown, failed, unavailable, ready
  std::optional<std::string> taskId;
  std::string voiceId;
};

// Members in declaration order; absent optional members are left out.
json::Value voicePreviewValue(const VoicePreview& p);
// A strict reader by member name of data whose member set has passed responseFields; nullopt when a value
// has the wrong type, an empty preview for a missing or null one.
std::optional<VoicePreview> readVoicePreview(const json::Value* v);

// A state consistent with the task and output it names: generation 0 only before any training;
// "ready" with its task and a well-formed output and a demo text that is not blank; "pending",
// "unknown" and "failed" with their task and no output; "not_started" with neither; "unavailable"
// without an output.
bool validPreview(const VoicePreview& p);

}  // namespace kelto::voices

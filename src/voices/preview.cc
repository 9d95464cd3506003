/*
 * Writes and reads the preview of a voice generation and checks that its state agrees with the
 * generation, task, output and text beside it. The reader settles JSON types only, so a preview
 * that was read still has to go through validPreview. That check works by elimination: the rules
 * common to all previews come first, then generation 0, then the ready state, and the remaining
 * states last, each step relying on the earlier ones having returned.
 */
#include "voices/preview.h"

#include "contracts/one_of.h"
#include "contracts/quote.h"
#include "contracts/text.h"
#include "json/binding.h"
#include "tasks/patterns.h"
#include "tasks/record_io.h"
#include "voices/preparations.h"

namespace kelto::voices {

namespace {

using contracts::oneOf;

constexpr std::size_t kMaxDemoText = 20000;
constexpr std::size_t kMaxVersionId = 200;

// The version limit counts bytes, while validPreview limits the demo text in characters: 你好，欢迎使用
// is 7 characters but 21 bytes.
bool validOutput(const VoicePreviewOutput& o) {
  return tasks::outputId(o.outputId) && tasks::assetId(o.assetId) && !o.versionId.empty() &&
         o.versionId.size() <= kMaxVersionId && contracts::validUtf8(o.versionId) &&
         !contracts::hasControl(o.versionId);
}

}  // namespace

json::Value voicePreviewValue(const VoicePreview& p) {
  json::Value v = json::Value::object();
  v.add("demoText", json::Value::string(p.demoText))
      .add("generation", json::Value::number(std::to_string(p.generation)));
  if (p.output) {
    json::Value o = json::Value::object();
    o.add("assetId", json::Value::string(p.output->assetId))
        .add("outputId", json::Value::string(p.output->outputId))
        .add("versionId", json::Value::string(p.output->versionId));
    v.add("output", std::move(o));
  }
  v.add("state", json::Value::string(p.state));
  if (p.taskId) v.add("taskId", json::Value::string(*p.taskId));
  v.add("voiceId", json::Value::string(p.voiceId));
  return v;
}

std::optional<VoicePreview> readVoicePreview(const json::Value* v) {
  if (v == nullptr || v->isNull()) return VoicePreview{};
  json::Fields f(*v, json::Mode::Strict);
  VoicePreview p;
  p.demoText = f.text("demoText");
  p.generation = f.integer("generation");
  // The output gets a field reader of its own, so its members are looked up in the nested object
  // and a failure in one of them yields no output record.
  p.output = f.optional("output", [](const json::Value& o) -> std::optional<VoicePreviewOutput> {
    json::Fields g(o, json::Mode::Strict);
    VoicePreviewOutput out;
    out.assetId = g.text("assetId");
    out.outputId = g.text("outputId");
    out.versionId = g.text("versionId");
    if (!g.ok()) return std::nullopt;
    return out;
  });
  p.state = f.text("state");
  p.taskId = f.optional("taskId", json::readString);
  p.voiceId = f.text("voiceId");
  if (!f.ok()) return std::nullopt;
  return p;
}

bool validPreview(const VoicePreview& p) {
  const auto demo = contracts::characterCount(p.demoText);
  if (!voiceId(p.voiceId) || p.generation < 0 || p.generation > contracts::kMaxVoiceGeneration || !demo ||
      *demo > kMaxDemoText)
    return false;
  // Settles generation 0 completely, so the states below are judged only for generations from 1
  // up.
  if (p.generation == 0) return p.state == "not_started" && p.demoText.empty() && !p.taskId && !p.output;
  if (p.taskId && !tasks::taskId(*p.taskId)) return false;
  if (p.state == "ready") {
    return p.taskId && p.output && validOutput(*p.output) && !contracts::blank(p.demoText);
  }
  // The ready state has returned by now, so an output with another state is a contradiction.
  if (p.output) return false;
  if (oneOf(p.state, {"pending", "unknown", "failed"})) return p.taskId.has_value();
  if (p.state == "not_started") return !p.taskId;
  // Here a task id may be present or absent, unlike in the other states; when present, its form
  // was checked above.
  return p.state == "unavailable";
}

}  // namespace kelto::voices

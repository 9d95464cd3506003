/*
 * Reads, writes and checks the preview of a voice generation, and fetches it for the client. The
 * reader settles JSON types, validPreview then settles whether state, task, output and generation
 * agree, and Client::Preview last compares the answer with the voice and generation asked for. A
 * null answer reads as an empty preview, which fails on its empty voice id.
 */
#include "voices/preview.h"

#include "contracts/one_of.h"
#include "contracts/text.h"
#include "json/binding.h"
#include "tasks/patterns.h"
#include "tasks/record_io.h"
#include "voices/client.h"
#include "voices/failure.h"

namespace kelto::voices {

namespace {

using contracts::oneOf;

// The largest integer up to which a double holds each whole number exactly, so JSON readers that
// use doubles keep the generation intact.
constexpr std::int64_t kMaxGeneration = 9007199254740991;  // 2^53 - 1
// Counted in characters, whereas kMaxVersionId is counted in bytes: 200 three-byte characters make
// a version id too long.
constexpr std::size_t kMaxDemoText = 20000;
constexpr std::size_t kMaxVersionId = 200;

std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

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
  // The nested object gets its own strict Fields, so one bad member yields no output at all, not a
  // half-filled one.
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
  // A demo text whose characters cannot be counted is refused before the count is used.
  if (!voiceId(p.voiceId) || p.generation < 0 || p.generation > kMaxGeneration || !demo ||
      *demo > kMaxDemoText)
    return false;
  // Settles generation 0 completely, so the rules below deal with generations from 1 up.
  if (p.generation == 0) return p.state == "not_started" && p.demoText.empty() && !p.taskId && !p.output;
  // The form of a task id is checked whatever the state; whether one must be there is decided per
  // state below.
  if (p.taskId && !tasks::taskId(*p.taskId)) return false;
  if (p.state == "ready") {
    return p.taskId && p.output && validOutput(*p.output) && !contracts::blank(p.demoText);
  }
  // "ready" has returned above, so no state that reaches this point may carry an output.
  if (p.output) return false;
  if (oneOf(p.state, {"pending", "unknown", "failed"})) return p.taskId.has_value();
  if (p.state == "not_started") return !p.taskId;
  // "unavailable" passes with or without a task, and a state not named in this function ends here
  // as false.
  return p.state == "unavailable";
}

Result<VoicePreview> Client::Preview(const platform::Context& ctx, std::string_view id,
                                     std::int64_t generation) {
  // Both values become part of the path, so they are checked before it is built.
  if (!voiceId(id) || generation < 0 || generation > kMaxGeneration) return fail(Code::InputInvalid);
  // Generation 0 asks for the current one, which the path says by leaving the query out.
  std::string path = "/v1/voices/" + std::string(id) + "/preview";
  if (generation != 0) path += "?generation=" + std::to_string(generation);
  VoicePreview p;
  auto done =
      requestOperation(ctx, {"GET", std::move(path), {}, std::nullopt, Kind::VoicePreview},
                       [&](const json::Value& data) { return tasks::assign(readVoicePreview(&data), p); });
  if (!done) return std::unexpected(std::move(done.error()));
  // With generation 0 the caller does not know the current number, so whichever valid one comes
  // back is accepted. Asked for 3, an answer about 2 is refused.
  if (!validPreview(p) || p.voiceId != id || (generation != 0 && p.generation != generation))
    return fail(Code::UpstreamInvalid);
  return p;
}

}  // namespace kelto::voices

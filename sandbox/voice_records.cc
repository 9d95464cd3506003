/*
 * Keeps users' voices and answers requests about them, from creation through training and
 * synthesis to the preview. A voice holds a list of generations, each a sample with its demo text;
 * how far the newest has got is not stored here but read from the task records at the time the
 * caller passes. create() and prepare() run their checks and then end in prepared(), which appends
 * the generation and stores the answer under its idempotency key. The quote, training and
 * synthesis methods change no voice and say whether the named generation may go ahead.
 */
#include "voice_records.h"

#include <array>
#include <cstdio>

#include "asset_routes.h"
#include "ids.h"
#include "json/writer.h"
#include "pricing.h"

namespace kelto::sandbox {
namespace {

json::Value str(std::string_view s) {
  return json::Value::string(std::string(s));
}

json::Value integer(std::int64_t n) {
  return json::Value::number(std::to_string(n));
}

Answer voiceNotFound() {
  return errorAnswer(404, "VOICE_NOT_FOUND", "no such voice for this user");
}

Answer generationMismatch() {
  return errorAnswer(409, "VOICE_GENERATION_MISMATCH",
                     "this is not the voice's current, untrained generation");
}

}  // namespace

// Another user's voice gives the same null as a missing one, so callers answer 404 for both and
// don't reveal that the id exists. The pointer leads into voices_ and must not be kept past
// reset().
const Voices::Voice* Voices::find(std::string_view user, std::string_view id) const {
  auto it = voices_.find(id);
  return it == voices_.end() || it->second.user != user ? nullptr : &it->second;
}

// Judges the newest generation only: generations count from 1, so the list's size is the newest
// one's number. Without a training on record for that number the voice is still Prepared, whatever
// became of earlier generations.
Voices::Standing Voices::standing(const Voice& v, Tasks& tasks, TaskTime now) {
  const auto view = tasks.training(v.user, v.id, static_cast<std::int64_t>(v.generations.size()), now);
  if (!view) return Standing::Prepared;
  switch (view->stage) {
    case TrainingView::Stage::Working:
      return Standing::Training;
    case TrainingView::Stage::Delivered:
      return Standing::Trained;
    case TrainingView::Stage::Failed:
      break;
  }
  return Standing::Failed;
}

json::Value Voices::voiceValue(const Voice& v, Tasks& tasks, TaskTime now) const {
  const auto generation = static_cast<std::int64_t>(v.generations.size());
  // back() needs at least one generation, which is why prepared() appends before it calls this.
  // The time shown is the later of the preparation and the training's last update.
  TaskTime updated = v.generations.back().preparedAt;
  if (auto view = tasks.training(v.user, v.id, generation, now)) updated = std::max(updated, view->updatedAt);
  std::string_view state = "prepared";
  switch (standing(v, tasks, now)) {
    case Standing::Prepared:
      break;
    case Standing::Training:
      state = "training";
      break;
    case Standing::Trained:
      // Its first synthesis task takes up the slot and activates it.
      state = tasks.usedVoice(v.user, v.id) ? "active" : "ready";
      break;
    case Standing::Failed:
      state = "failed";
      break;
  }
  // Trainings are counted over the whole voice, not per generation, so a retrain does not restore
  // the allowance; the result stops at 0.
  json::Value o = json::Value::object();
  o.add("createdAt", str(formatTime(v.createdAt)))
      .add("generation", integer(generation))
      .add("id", str(v.id))
      .add("modelId", str(kPersonalVoiceModel))
      .add("procurement", str("postpaid"))
      .add("remainingTrainings", integer(std::max(0, kTrainingsPerVoice - tasks.trainings(v.user, v.id))))
      .add("source", str("recorded_status"))
      .add("state", str(state))
      .add("updatedAt", str(formatTime(updated)));
  return o;
}

// Keys are looked up per user, so two users may pick the same one, while create() and prepare()
// share a user's keys. A repeat gets the stored text, which shows the voice as it was at the first
// answer and not as it is now. Nullopt means the key is new and the request should run.
std::optional<Answer> Voices::replay(const PreparationAsk& ask) const {
  auto known = keys_.find({std::string(ask.user), std::string(ask.key)});
  if (known == keys_.end()) return std::nullopt;
  if (known->second.requestHash != ask.requestHash) {
    return errorAnswer(409, "IDEMPOTENCY_CONFLICT", "this key was used for another request");
  }
  return dataAnswer(known->second.answer);
}

// Nullopt means the sample can be used. The version must match as well as the id, so a voice is
// not made from content other than what the request named.
std::optional<Answer> Voices::sampleRefusal(const PreparationAsk& ask, const Assets& assets) {
  auto facts = assets.facts(ask.user, ask.asset.id);
  if (!facts) return errorAnswer(404, "ASSET_NOT_FOUND", "no such asset for this user");
  if (facts->versionId != ask.asset.versionId) {
    return errorAnswer(409, "ASSET_VERSION_MISMATCH", "the asset holds another version");
  }
  if (!facts->contentType.starts_with("audio/")) {
    return errorAnswer(400, "VOICE_SAMPLE_INVALID", "a voice is made from an audio sample");
  }
  return std::nullopt;
}

// The shared end of create() and prepare(), reached after their checks have passed. Only these
// successes are stored in keys_, so a refused request can be sent again with the same key and be
// judged afresh.
Answer Voices::prepared(const PreparationAsk& ask, Voice& v, std::string_view operation, Tasks& tasks,
                        TaskTime now) {
  // Appending comes first because voiceValue() takes the generation number from the list's size:
  // retraining a voice with one generation must answer with 2.
  v.generations.push_back(
      {ask.asset, ask.options.demoText, std::chrono::floor<std::chrono::milliseconds>(now)});
  json::Value p = json::Value::object();
  p.add("asset", contracts::inputAssetValue(ask.asset))
      .add("operation", str(operation))
      .add("requestHash", str(ask.requestHash))
      .add("voice", voiceValue(v, tasks, now));
  std::string answer = json::write(p);
  keys_[{std::string(ask.user), std::string(ask.key)}] = {std::string(ask.requestHash), answer};
  return dataAnswer(answer, 201);
}

Answer Voices::create(const PreparationAsk& ask, const Assets& assets, Tasks& tasks, TaskTime now) {
  // Replay goes before the sample check, so a repeat still gets its first answer when the asset
  // has since been deleted or replaced.
  if (auto known = replay(ask)) return *known;
  if (auto refused = sampleRefusal(ask, assets)) return *refused;
  // A serial in front keeps the ids in creation order, which the list pages follow.
  auto random = randomHex(24);
  if (!random) return errorAnswer(500, "INTERNAL", "the random source failed", true);
  std::array<char, 16> serial{};
  // Zero padding makes text order match number order: 9 gives 00000009 and 10 gives 0000000a,
  // which sorts after it. Unpadded, 10 as "a" would sort after 16 as "10".
  std::snprintf(serial.data(), serial.size(), "%08x", ++serial_);
  Voice v;
  v.id = "voc_" + std::string(serial.data()) + *random;
  v.user = ask.user;
  v.createdAt = std::chrono::floor<std::chrono::milliseconds>(now);
  // The id is copied first because the same call needs it as the map key and moves v into the map.
  const std::string id = v.id;
  return prepared(ask, voices_.emplace(id, std::move(v)).first->second, "voice.train", tasks, now);
}

// expectedGeneration guards against two retrains at once: if both expect 1, the first creates
// generation 2 and the second, under another key, gets the mismatch. A new generation is allowed
// only once the current one has failed, or is trained but not yet used, and while trainings
// remain.
Answer Voices::prepare(const PreparationAsk& ask, std::string_view voiceId, std::int64_t expectedGeneration,
                       const Assets& assets, Tasks& tasks, TaskTime now) {
  if (auto known = replay(ask)) return *known;
  const Voice* v = find(ask.user, voiceId);
  if (v == nullptr) return voiceNotFound();
  if (expectedGeneration != static_cast<std::int64_t>(v->generations.size())) return generationMismatch();
  switch (standing(*v, tasks, now)) {
    case Standing::Prepared:
    case Standing::Training:
      return errorAnswer(409, "VOICE_IN_USE", "the current generation is not trained yet");
    case Standing::Trained:
      // An activated voice keeps its slot and its sound.
      if (tasks.usedVoice(v->user, v->id)) return errorAnswer(409, "VOICE_LOCKED", "the voice is active");
      break;
    case Standing::Failed:
      break;
  }
  if (tasks.trainings(v->user, v->id) >= kTrainingsPerVoice) {
    return errorAnswer(409, "VOICE_LOCKED", "the voice has used all its trainings");
  }
  if (auto refused = sampleRefusal(ask, assets)) return *refused;
  // find() gives a const voice, so it is looked up again here to be changed.
  return prepared(ask, voices_.at(v->id), "voice.retrain", tasks, now);
}

Answer Voices::get(std::string_view user, std::string_view id, Tasks& tasks, TaskTime now) const {
  const Voice* v = find(user, id);
  if (v == nullptr) return voiceNotFound();
  return dataAnswer(json::write(voiceValue(*v, tasks, now)));
}

// The cursor is the last id of the previous page, and upper_bound starts just after it, so the
// cursor need not name a voice that still exists.
Answer Voices::list(std::string_view user, std::string_view after, std::size_t limit, Tasks& tasks,
                    TaskTime now) const {
  json::Value items = json::Value::array();
  const Voice* last = nullptr;
  bool more = false;
  std::size_t taken = 0;
  for (auto it = voices_.upper_bound(after); it != voices_.end(); ++it) {
    if (it->second.user != user) continue;
    // Tested only once a further voice of this user turns up, so a cursor is given only when
    // something follows. With limit 2, three voices give the second one's id, while exactly two
    // give an empty cursor.
    if (taken == limit) {
      more = true;
      break;
    }
    items.push(voiceValue(it->second, tasks, now));
    last = &it->second;
    ++taken;
  }
  json::Value v = json::Value::object();
  v.add("items", std::move(items)).add("nextCursor", str(more && last != nullptr ? last->id : ""));
  return dataAnswer(json::write(v));
}

// Nullopt means training may start. A trained generation counts as a mismatch because training
// again needs a new generation from prepare().
std::optional<Answer> Voices::untrainable(const Voice& v, std::int64_t generation, Tasks& tasks,
                                          TaskTime now) const {
  if (generation != static_cast<std::int64_t>(v.generations.size())) return generationMismatch();
  switch (standing(v, tasks, now)) {
    case Standing::Training:
      return errorAnswer(409, "VOICE_IN_USE", "this generation is training");
    case Standing::Trained:
      return generationMismatch();
    case Standing::Prepared:
    case Standing::Failed:  // a failed training may be tried again
      break;
  }
  if (tasks.trainings(v.user, v.id) >= kTrainingsPerVoice) {
    return errorAnswer(409, "VOICE_LOCKED", "the voice has used all its trainings");
  }
  return std::nullopt;
}

Answer Voices::trainingQuote(std::string_view user, std::string_view id, std::string_view body,
                             std::string_view budgetPoints, std::int64_t generation, const ModelFacts& model,
                             Tasks& tasks, TaskTime now) const {
  const Voice* v = find(user, id);
  if (v == nullptr) return voiceNotFound();
  if (auto refused = untrainable(*v, generation, tasks, now)) return *refused;
  // untrainable() has just checked that the requested generation is the newest, so back() is the
  // one being quoted.
  const Generation& g = v->generations.back();
  return tasks.trainingQuote({user, body, budgetPoints, id, generation, g.sample, g.demoText, model}, now);
}

// Repeats the quote's checks, since the voice may have moved on in between: with two quotes for
// one generation, the second is refused while the first one's training runs. A quote that names no
// voice is answered as voice not found.
std::optional<Answer> Voices::admitTraining(std::string_view user, const QuoteFacts& quote, Tasks& tasks,
                                            TaskTime now) const {
  const Voice* v = quote.voiceId ? find(user, *quote.voiceId) : nullptr;
  if (v == nullptr) return voiceNotFound();
  return untrainable(*v, quote.generation, tasks, now);
}

// The value is true when no task has used the voice yet, meaning this synthesis would activate it;
// an error holds the refusal to send. Once used, the voice can no longer be retrained, as
// prepare() then answers VOICE_LOCKED.
std::expected<bool, Answer> Voices::synthesis(std::string_view user, std::string_view id,
                                              std::int64_t generation, Tasks& tasks, TaskTime now) const {
  const Voice* v = find(user, id);
  if (v == nullptr) return std::unexpected(voiceNotFound());
  if (generation != static_cast<std::int64_t>(v->generations.size()))
    return std::unexpected(generationMismatch());
  if (standing(*v, tasks, now) != Standing::Trained) {
    return std::unexpected(errorAnswer(409, "VOICE_NOT_READY", "this generation is not trained"));
  }
  return !tasks.usedVoice(user, id);
}

Answer Voices::preview(std::string_view user, std::string_view id, std::int64_t generation, Assets& assets,
                       Uploads& uploads, Tasks& tasks, TaskTime now) const {
  const Voice* v = find(user, id);
  if (v == nullptr) return voiceNotFound();
  const auto current = static_cast<std::int64_t>(v->generations.size());
  // Zero asks for the newest generation, and older ones can be asked for too. With two
  // generations, 0 and 2 both give the second, 1 gives the first, and 3 or -1 is answered with
  // 404.
  const std::int64_t g = generation == 0 ? current : generation;
  if (g < 1 || g > current) return errorAnswer(404, "VOICE_NOT_FOUND", "the voice has no such generation");

  json::Value p = json::Value::object();
  p.add("demoText", str(v->generations[static_cast<std::size_t>(g - 1)].demoText))
      .add("generation", integer(g));
  const auto view = tasks.training(user, id, g, now);
  std::string_view state = "not_started";
  if (view) {
    switch (view->stage) {
      case TrainingView::Stage::Working:
        state = "pending";
        break;
      case TrainingView::Stage::Failed:
        state = "failed";
        break;
      case TrainingView::Stage::Delivered: {
        syncOutputs(assets, uploads, tasks, now);
        // The user may have deleted the preview's asset since.
        auto facts = assets.facts(user, view->assetId);
        state = facts ? "ready" : "unavailable";
        if (facts) {
          // The ids come from the training's record, but the version comes from the asset as it
          // stands now.
          json::Value o = json::Value::object();
          o.add("assetId", str(view->assetId))
              .add("outputId", str(view->outputId))
              .add("versionId", str(facts->versionId));
          p.add("output", std::move(o));
        }
        break;
      }
    }
  }
  p.add("state", str(state));
  // Present for failed and unavailable previews too; only a generation whose training never
  // started lacks it.
  if (view) p.add("taskId", str(view->taskId));
  p.add("voiceId", str(id));
  return dataAnswer(json::write(p));
}

// Both go together, so no stored answer can describe a voice that is gone. serial_ keeps counting,
// so later ids still sort after those handed out before.
void Voices::reset() {
  voices_.clear();
  keys_.clear();
}

}  // namespace kelto::sandbox

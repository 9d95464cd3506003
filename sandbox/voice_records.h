// The media API's personal voices: voices made from the users' own audio assets, their preparations
// (one per generation) under idempotency keys, and their state as their training tasks move on. The
// training quotes and tasks themselves are the task records'; a voice's state is read from them. Not
// thread-safe: the shared state guards it. Requests reach it checked for form by the routes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer.h"
#include "asset_records.h"
#include "catalogue.h"
#include "contracts/voice_preparation.h"
#include "json/document.h"
#include "qiv_records.h"
#include "task_records.h"

namespace kelto::sandbox {

// How many trainings a voice includes; a voice that has used them all is locked.
inline constexpr int kTrainingsPerVoice = 5;

// A preparation request that passed the route's checks.
struct PreparationAsk {
  std::string_view user;
  std::string_view key;
  std::string_view requestHash;  // of the body as received ({voiceId, input} for a retraining)
  const contracts::InputAsset& asset;
  const contracts::VoicePreparationOptions& options;
};

class Voices {
 public:
  // A new voice at generation 1 from the user's audio asset: 201 with the preparation. The same key
  // and request again: 200 with the first answer, whatever happened since; another request under the
  // key: 409 IDEMPOTENCY_CONFLICT. The sample: 404 ASSET_NOT_FOUND (not the user's, or deleted), 409
  // ASSET_VERSION_MISMATCH (another version), 400 VOICE_SAMPLE_INVALID (not audio).
  Answer create(const PreparationAsk& ask, const Assets& assets, Tasks& tasks, TaskTime now);
  // The next generation of the user's voice: as create, and 404 VOICE_NOT_FOUND, 409
  // VOICE_GENERATION_MISMATCH (not the voice's current generation), 409 VOICE_IN_USE (prepared or
  // training, not trained yet) or 409 VOICE_LOCKED (active, or no trainings left).
  Answer prepare(const PreparationAsk& ask, std::string_view voiceId, std::int64_t expectedGeneration,
                 const Assets& assets, Tasks& tasks, TaskTime now);

  // The user's voice as it stands now; 404 VOICE_NOT_FOUND.
  Answer get(std::string_view user, std::string_view id, Tasks& tasks, TaskTime now) const;
  // The user's voices with ids above `after`, ascending, at most `limit`.
  Answer list(std::string_view user, std::string_view after, std::size_t limit, Tasks& tasks,
              TaskTime now) const;

  // A training quote for the voice's prepared generation: 404 VOICE_NOT_FOUND, 409
  // VOICE_GENERATION_MISMATCH (not the current generation, or one trained already), 409 VOICE_IN_USE
  // (its training runs), 409 VOICE_LOCKED (no trainings left), or the quote's own answers.
  Answer trainingQuote(std::string_view user, std::string_view id, std::string_view body,
                       std::string_view budgetPoints, std::int64_t generation, const ModelFacts& model,
                       Tasks& tasks, TaskTime now) const;
  // Whether a training task of the quoted generation may start now: the generation is still the
  // current one and not trained or training.
  std::optional<Answer> admitTraining(std::string_view user, const QuoteFacts& quote, Tasks& tasks,
                                      TaskTime now) const;

  // Personal-voice synthesis with the voice's generation: whether its slot is still to be paid (the
  // voice was never used), or the refusal: 404 VOICE_NOT_FOUND, 409 VOICE_GENERATION_MISMATCH (not the
  // current generation), 409 VOICE_NOT_READY (not trained).
  std::expected<bool, Answer> synthesis(std::string_view user, std::string_view id, std::int64_t generation,
                                        Tasks& tasks, TaskTime now) const;

  // Where the sample audio of a generation (0: the current one) stands; 404 VOICE_NOT_FOUND for an
  // unknown voice or generation. The preview's asset joins the registry once it is delivered.
  Answer preview(std::string_view user, std::string_view id, std::int64_t generation, Assets& assets,
                 Uploads& uploads, Tasks& tasks, TaskTime now) const;

  void reset();

 private:
  struct Generation {
    contracts::InputAsset sample;
    std::string demoText;
    TaskTime preparedAt;
  };
  struct Voice {
    std::string id;
    std::string user;
    TaskTime createdAt;
    std::vector<Generation> generations;  // generation n at n - 1
  };
  struct KeyRecord {
    std::string requestHash;
    std::string answer;  // the data of the first answer
  };
  // The state of a voice's current generation, read from its training task.
  enum class Standing { Prepared, Training, Trained, Failed };

  const Voice* find(std::string_view user, std::string_view id) const;
  static Standing standing(const Voice& v, Tasks& tasks, TaskTime now);
  json::Value voiceValue(const Voice& v, Tasks& tasks, TaskTime now) const;
  // The first answer under the preparation's key, or the conflict; nullopt for a new key.
  std::optional<Answer> replay(const PreparationAsk& ask) const;
  // The refusal of the preparation's sample; nullopt for the user's current audio version.
  static std::optional<Answer> sampleRefusal(const PreparationAsk& ask, const Assets& assets);
  // The refusal of a training of the voice's `generation` now; nullopt when it may be trained.
  std::optional<Answer> untrainable(const Voice& v, std::int64_t generation, Tasks& tasks,
                                    TaskTime now) const;
  // Records the preparation of the voice's current generation and answers it.
  Answer prepared(const PreparationAsk& ask, Voice& v, std::string_view operation, Tasks& tasks,
                  TaskTime now);

  std::map<std::string, Voice, std::less<>> voices_;               // id order is creation order
  std::map<std::pair<std::string, std::string>, KeyRecord> keys_;  // by user and key
  std::uint32_t serial_ = 0;  // kept across resets, so no voice id is given twice
};

}  // namespace kelto::sandbox

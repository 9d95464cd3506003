/*
 * Maps the HTTP requests under /v1/voices onto the shared voice records. A handler first settles
 * who is asking and whether the request is well formed, then takes one reading of state.now() and
 * enters state.withVoices, which hands it the voices, assets, uploads and tasks together. The
 * first check that fails gives the answer, so the order of checks decides which code a client
 * sees. What depends on a voice's own state, such as its current generation, is left to the
 * records.
 */
#include "voice_routes.h"

#include <charconv>

#include "contracts/amount.h"
#include "contracts/hash.h"
#include "contracts/voice_preparation.h"
#include "json/binding.h"
#include "json/checks.h"
#include "json/document.h"
#include "pricing.h"
#include "request_checks.h"

namespace kelto::sandbox {
namespace {

// Every whole number up to this one is exact in a double, so a JSON client that reads numbers as
// doubles keeps the generation intact. The quote body and the preview query share the bound.
constexpr std::int64_t kMaxGeneration = 9007199254740991;  // 2^53 - 1
// Tested before the text reaches exactDecimal, which therefore parses at most 64 characters.
constexpr std::size_t kMaxBudget = 64;

// An id of the wrong form gets the code that the records give for an unknown voice, so a client
// handles one case.
Answer voiceNotFound() {
  return errorAnswer(404, "VOICE_NOT_FOUND", "no such voice for this user");
}

// The personal-voice model as the catalogue publishes it now; the refusal when it takes no work.
std::expected<const ModelFacts*, Answer> voiceModel(const Catalogue& catalogue, const State& state) {
  const ModelFacts* model = catalogue.facts(kPersonalVoiceModel);
  if (model == nullptr) return std::unexpected(errorAnswer(404, "MODEL_NOT_FOUND", "no model with this id"));
  // A draft state blocks even an executable model. Once blocked, the status only picks the code:
  // "paused" gives MODEL_PAUSED, anything else MODEL_NOT_READY.
  if (state.draft() || !model->executable) {
    if (model->status == "paused") {
      return std::unexpected(errorAnswer(400, "MODEL_PAUSED", "this model takes no new tasks"));
    }
    return std::unexpected(errorAnswer(400, "MODEL_NOT_READY", "this model is not published for use"));
  }
  return model;
}

// POST /v1/voices and POST /v1/voices/{id}/preparations: the request read with kelto's own strict
// reader, under its key.
Answer prepare(const httplib::Request& req, const Captures& ids, State& state) {
  // The creating route has no {} in its path and so captures nothing; the retraining route
  // captures the voice id.
  const bool retraining = !ids.empty();
  auto submission = keyedSubmission(req, state);
  if (!submission) return submission.error();
  const std::string& user = submission->user;
  const std::string& key = submission->key;
  const Time now = state.now();
  if (!retraining) {
    auto input = contracts::DecodeVoiceCreateInput(req.body);
    if (!input) return inputInvalid("the preparation breaks an input rule");
    const std::string hash = contracts::RequestHash(req.body);
    return state.withVoices([&](Voices& voices, Assets& assets, Uploads&, Tasks& tasks) {
      // PreparationAsk holds only views and references, so the submission, hash and input must
      // outlive this call; as locals of the enclosing scopes they do.
      return voices.create({user, key, hash, input->asset, input->options}, assets, tasks, now);
    });
  }
  if (!contracts::prefixedId(ids[0], "voc_")) return voiceNotFound();
  auto input = contracts::DecodeVoicePreparationInput(req.body);
  if (!input) return inputInvalid("the preparation breaks an input rule");
  // A retraining is known by its voice as well as its body.
  const std::string hash = contracts::RetrainingRequestHash(ids[0], req.body);
  return state.withVoices([&](Voices& voices, Assets& assets, Uploads&, Tasks& tasks) {
    return voices.prepare({user, key, hash, input->asset, input->options}, ids[0], input->expectedGeneration,
                          assets, tasks, now);
  });
}

// {"budgetPoints":"<positive decimal>","generation":n} and nothing else.
struct QuoteRequest {
  // Kept as text, so the records receive the amount as the client wrote it and not a reformatted
  // number.
  std::string budgetPoints;
  std::int64_t generation = 0;
};
std::optional<QuoteRequest> quoteRequest(std::string_view body) {
  if (!json::uniqueObject(body)) return std::nullopt;
  auto doc = json::parse(body);
  auto m = doc ? json::membersByName(*doc) : std::nullopt;
  // With the count fixed at two and both names required, a missing, extra or misspelt member is
  // refused: {"budgetPoints":"5"} fails on the count, {"budgetPoints":"5","gen":1} on the name.
  if (!m || m->size() != 2 || !m->contains("budgetPoints") || !m->contains("generation")) return std::nullopt;
  const json::Value& budget = *m->at("budgetPoints");
  const json::Value& generation = *m->at("generation");
  auto g = generation.isNumber() ? json::readInt64(&generation) : std::nullopt;
  // The order counts: isString is tested before the text is measured, and !g before *g is read. A
  // generation sent as the string "1" never becomes a g and is refused here.
  if (!budget.isString() || budget.text().size() > kMaxBudget || !g || *g < 1 || *g > kMaxGeneration) {
    return std::nullopt;
  }
  auto amount = contracts::exactDecimal(budget.text());
  if (!amount || *amount <= 0) return std::nullopt;
  return QuoteRequest{budget.text(), *g};
}

// The body is judged before the model, so a malformed request gets the input error even while the
// model is paused.
Answer trainingQuote(const httplib::Request& req, const Captures& ids, const Catalogue& catalogue,
                     State& state) {
  auto user = signedIn(req, state);
  if (!user) return authExpired();
  if (auto refused = checkSubmission(req)) return *refused;
  if (!contracts::prefixedId(ids[0], "voc_")) return voiceNotFound();
  auto request = quoteRequest(req.body);
  if (!request)
    return inputInvalid(R"(the body must be {"budgetPoints":"<positive decimal>","generation":n})");
  auto model = voiceModel(catalogue, state);
  if (!model) return model.error();
  const Time now = state.now();
  return state.withVoices([&](Voices& voices, Assets&, Uploads&, Tasks& tasks) {
    // The first * unwraps the expected and the second the pointer, which voiceModel has already
    // checked for null.
    return voices.trainingQuote(*user, ids[0], req.body, request->budgetPoints, request->generation, **model,
                                tasks, now);
  });
}

Answer listVoices(const httplib::Request& req, State& state) {
  auto list = listRequest(req, state, "voc_");
  if (!list) return list.error();
  const Time now = state.now();
  return state.withVoices([&](Voices& voices, Assets&, Uploads&, Tasks& tasks) {
    return voices.list(list->user, list->page.after, list->page.limit, tasks, now);
  });
}

Answer getVoice(const httplib::Request& req, const Captures& ids, State& state) {
  if (auto refused = checkPlainRead(req)) return *refused;
  auto user = signedIn(req, state);
  if (!user) return authExpired();
  if (!contracts::prefixedId(ids[0], "voc_")) return voiceNotFound();
  const Time now = state.now();
  return state.withVoices(
      [&](Voices& voices, Assets&, Uploads&, Tasks& tasks) { return voices.get(*user, ids[0], tasks, now); });
}

// The query of a preview: nothing, or generation=n with n from 1 to 2^53 - 1.
std::optional<std::int64_t> previewGeneration(const httplib::Request& req) {
  // 0 stands for the current generation in the records. A bare "?" does not count as no query: it
  // goes on to the next check and fails there for want of a parameter.
  if (req.target.find('?') == std::string::npos) return 0;
  // Repeated parameters count separately, so generation=1&generation=2 is refused and neither
  // value wins.
  if (req.params.size() != 1 || !req.has_param("generation")) return std::nullopt;
  const std::string text = req.get_param_value("generation");
  std::int64_t g = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), g);
  // from_chars stops at the first character it cannot use, so "2x" leaves end short of the text,
  // and a number beyond int64 sets ec. An explicit 0 is refused too; the current generation is
  // asked for by leaving the query out.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || g < 1 || g > kMaxGeneration) {
    return std::nullopt;
  }
  return g;
}

Answer preview(const httplib::Request& req, const Captures& ids, State& state) {
  if (auto refused = checkNoBody(req)) return *refused;
  auto user = signedIn(req, state);
  if (!user) return authExpired();
  if (!contracts::prefixedId(ids[0], "voc_")) return voiceNotFound();
  auto generation = previewGeneration(req);
  if (!generation) return inputInvalid("the query takes generation=n with n from 1 to 9007199254740991");
  const Time now = state.now();
  // Assets and uploads go along because a delivered preview adds its asset to the registry, so
  // this GET can change shared state.
  return state.withVoices([&](Voices& voices, Assets& assets, Uploads& uploads, Tasks& tasks) {
    return voices.preview(*user, ids[0], *generation, assets, uploads, tasks, now);
  });
}

}  // namespace

// What {} matches arrives as ids[0], which the handlers index without checking; a handler that
// does so, apart from the shared prepare, must sit on a path with a placeholder.
void addVoiceRoutes(Service& api, const Catalogue& catalogue, State& state) {
  api.route("POST", "/v1/voices",
            [&state](const httplib::Request& req, const Captures& ids) { return prepare(req, ids, state); });
  api.route("POST", "/v1/voices/{}/preparations",
            [&state](const httplib::Request& req, const Captures& ids) { return prepare(req, ids, state); });
  api.route("GET", "/v1/voices",
            [&state](const httplib::Request& req, const Captures&) { return listVoices(req, state); });
  api.route("GET", "/v1/voices/{}",
            [&state](const httplib::Request& req, const Captures& ids) { return getVoice(req, ids, state); });
  api.route("POST", "/v1/voices/{}/training-quotes",
            [&catalogue, &state](const httplib::Request& req, const Captures& ids) {
              return trainingQuote(req, ids, catalogue, state);
            });
  api.route("GET", "/v1/voices/{}/preview",
            [&state](const httplib::Request& req, const Captures& ids) { return preview(req, ids, state); });
}

}  // namespace kelto::sandbox

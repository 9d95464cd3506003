#include "task_routes.h"

#include <algorithm>

#include "contracts/hash.h"
#include "contracts/quote.h"
#include "json/checks.h"
#include "json/document.h"
#include "pricing.h"
#include "request_checks.h"

namespace kelto::sandbox {
namespace {

// {"quoteId":"quo_…"} and nothing else; the quote id, or nullopt.
std::optional<std::string> taskCreateQuote(std::string_view body) {
  if (!json::uniqueObject(body)) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc || doc->members().size() != 1) return std::nullopt;
  const json::Member& only = doc->members()[0];
  if (only.name != "quoteId" || !only.value.isString() || !contracts::prefixedId(only.value.text(), "quo_")) {
    return std::nullopt;
  }
  return only.value.text();
}

Answer quote(const httplib::Request& req, const Catalogue& catalogue, State& state) {
  auto user = signedIn(req, state);
  if (!user) return authExpired();
  if (auto refused = checkSubmission(req)) return *refused;
  auto input = contracts::DecodeQuoteInput(req.body);
  if (!input) return inputInvalid("the quote request breaks an input rule");
  const ModelFacts* model = catalogue.facts(input->modelId);
  if (model == nullptr) return errorAnswer(404, "MODEL_NOT_FOUND", "no model with this id");
  if (state.draft() || !model->executable) {
    if (model->status == "paused") return errorAnswer(400, "MODEL_PAUSED", "this model takes no new tasks");
    return errorAnswer(400, "MODEL_NOT_READY", "this model is not published for use");
  }
  // Personal-voice synthesis needs the user's own voice, and no other model takes one.
  if ((input->modelId == kPersonalVoiceModel) != input->voice.has_value()) {
    return inputInvalid("a voice goes with seed-icl-2.0, which needs one");
  }
  const Time now = state.now();
  return state.withVoices([&](Voices& voices, Assets&, Uploads&, Tasks& tasks) {
    bool firstVoiceUse = false;
    if (input->voice) {
      // Only a trained voice of the user speaks, at its current generation; its slot is paid once.
      auto voice = voices.synthesis(*user, input->voice->id, input->voice->generation, tasks, now);
      if (!voice) return voice.error();
      firstVoiceUse = *voice;
    }
    return tasks.quote({*user, req.body, *input, *model, firstVoiceUse}, now);
  });
}

// POST /v1/tasks (synthesis) and POST /v1/voice-training-tasks (training): a task from the user's quote
// under the key. A voice the quote names must still be the way the quote found it.
Answer createTask(const httplib::Request& req, State& state, Purpose purpose) {
  auto submission = keyedSubmission(req, state);
  if (!submission) return submission.error();
  const std::string& user = submission->user;
  const std::string& key = submission->key;
  auto quoteId = taskCreateQuote(req.body);
  if (!quoteId) return inputInvalid(R"(the body must be {"quoteId":"quo_…"})");
  const Time now = state.now();
  Answer made = state.withVoices([&](Voices& voices, Assets&, Uploads&, Tasks& tasks) {
    const auto admit = [&](const QuoteFacts& quote) -> std::optional<Answer> {
      if (quote.purpose == Purpose::Training) return voices.admitTraining(user, quote, tasks, now);
      if (!quote.voiceId) return std::nullopt;
      auto voice = voices.synthesis(user, *quote.voiceId, quote.generation, tasks, now);
      if (!voice) return voice.error();
      return std::nullopt;
    };
    return tasks.create(user, key, req.body, *quoteId, now, purpose, admit);
  });
  // A training is accepted to run, not done: its new task is answered 202.
  if (purpose == Purpose::Training && made.status == 201) made.status = 202;
  return made;
}

Answer listTasks(const httplib::Request& req, State& state) {
  auto list = listRequest(req, state, "tsk_");
  if (!list) return list.error();
  const Time now = state.now();
  return state.withTasks(
      [&](Tasks& tasks) { return tasks.list(list->user, list->page.after, list->page.limit, now); });
}

using TaskRead = Answer (Tasks::*)(std::string_view, std::string_view, TaskTime);

// A read or action on one of the user's tasks; an id of another form names no task.
Handler onTask(State& state, TaskRead read, bool action) {
  return [&state, read, action](const httplib::Request& req, const Captures& ids) {
    if (action) {
      // An action takes no body; an empty one may still be announced.
      if (!req.body.empty() || req.has_header("Transfer-Encoding")) {
        return invalidRequest("this request takes no body");
      }
      if (auto refused = checkNoQuery(req)) return *refused;
    } else if (auto refused = checkPlainRead(req)) {
      return *refused;
    }
    auto user = signedIn(req, state);
    if (!user) return authExpired();
    if (!contracts::prefixedId(ids[0], "tsk_")) {
      return errorAnswer(404, "TASK_NOT_FOUND", "no such task for this user");
    }
    const Time now = state.now();
    return state.withTasks([&](Tasks& tasks) { return (tasks.*read)(*user, ids[0], now); });
  };
}

}  // namespace

void addTaskRoutes(Service& api, const Catalogue& catalogue, State& state) {
  api.route("POST", "/v1/quotes", [&catalogue, &state](const httplib::Request& req, const Captures&) {
    return quote(req, catalogue, state);
  });
  api.route("POST", "/v1/tasks", [&state](const httplib::Request& req, const Captures&) {
    return createTask(req, state, Purpose::Synthesis);
  });
  api.route("POST", "/v1/voice-training-tasks", [&state](const httplib::Request& req, const Captures&) {
    return createTask(req, state, Purpose::Training);
  });
  api.route("GET", "/v1/tasks",
            [&state](const httplib::Request& req, const Captures&) { return listTasks(req, state); });
  api.route("GET", "/v1/tasks/{}", onTask(state, &Tasks::get, false));
  api.route("POST", "/v1/tasks/{}/cancel", onTask(state, &Tasks::cancel, true));
  api.route("GET", "/v1/tasks/{}/outputs", onTask(state, &Tasks::outputs, false));
  api.route("GET", "/v1/tasks/{}/billing", onTask(state, &Tasks::billing, false));
}

}  // namespace kelto::sandbox

#include "control.h"

#include <array>
#include <string>

#include "asset_routes.h"
#include "control_files.h"
#include "json/binding.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::sandbox {
namespace {

// The namespace the sandbox's own samples are stored in, the one kelto is configured with against it.
constexpr std::string_view kSampleNamespace = "sandbox";

Answer invalid(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

json::Value count(std::uint64_t n) {
  return json::Value::number(std::to_string(n));
}

Answer faults(const httplib::Request& req, State& state) {
  auto parsed = parseFault(req.body);
  if (!parsed) return invalid(parsed.error());
  std::size_t queued = state.queueFault(parsed->service, std::move(parsed->fault));
  json::Value data = json::Value::object();
  data.add("queued", count(queued));
  return dataAnswer(json::write(data));
}

Answer catalogue(const httplib::Request& req, State& state) {
  auto doc = json::parse(req.body);
  static constexpr std::array<std::string_view, 1> kFields = {"publicationStatus"};
  auto bound = doc ? json::bind(*doc, kFields, json::Mode::Strict) : std::nullopt;
  const json::Value* status = bound ? (*bound)[0] : nullptr;
  if (status == nullptr || !status->isString() ||
      (status->text() != "published" && status->text() != "scope_draft")) {
    return invalid(
        R"(the body must be {"publicationStatus":"published"} or {"publicationStatus":"scope_draft"})");
  }
  state.setDraft(status->text() == "scope_draft");
  json::Value data = json::Value::object();
  data.add("publicationStatus", *status);
  return dataAnswer(json::write(data));
}

Answer requests(const httplib::Request& req, const State& state) {
  for (const auto& [name, value] : req.params) {
    if (name != "route" && name != "server") return invalid("unknown query parameter " + name);
  }
  std::optional<ServiceId> service;
  if (req.has_param("server")) {
    service = serviceByName(req.get_param_value("server"));
    if (!service) return invalid(R"(server must be "api", "corvane" or "qiv")");
  }
  json::Value data = json::Value::object();
  if (req.has_param("route")) {
    auto route = parseRoute(req.get_param_value("route"));
    if (!route) return invalid(R"(route must be "METHOD /path", optionally ending in "*")");
    ServiceId id = service.value_or(ServiceId::Api);
    data.add("server", json::Value::string(std::string(serviceName(id))))
        .add("route", json::Value::string(route->text()))
        .add("count", count(state.seen(id, *route)));
    return dataAnswer(json::write(data));
  }
  json::Value list = json::Value::array();
  for (const auto& seen : state.seenAll()) {
    if (service && seen.service != *service) continue;
    json::Value item = json::Value::object();
    item.add("server", json::Value::string(std::string(serviceName(seen.service))))
        .add("route", json::Value::string(seen.method + " " + seen.path))
        .add("count", count(seen.count));
    list.push(std::move(item));
  }
  data.add("requests", std::move(list));
  return dataAnswer(json::write(data));
}

// {} or {"userCode":"..."}: the authorization with that code, or the most recent pending one.
Answer decide(const httplib::Request& req, State& state, bool approve) {
  auto doc = json::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  static constexpr std::array<std::string_view, 1> kFields = {"userCode"};
  auto bound = doc ? json::bind(*doc, kFields, json::Mode::Strict) : std::nullopt;
  if (!bound || ((*bound)[0] != nullptr && !(*bound)[0]->isString())) {
    return invalid(R"(the body must be {} or {"userCode":"ABCD-1234"})");
  }
  std::optional<std::string> code;
  if ((*bound)[0] != nullptr) code = (*bound)[0]->text();
  bool done =
      state.withAccounts([&code, approve](Accounts& accounts) { return accounts.decide(code, approve); });
  if (!done) return errorAnswer(404, "NOT_FOUND", "no pending authorization with this user code");
  json::Value data = json::Value::object();
  data.add(approve ? "approved" : "denied", json::Value::boolean(true));
  return dataAnswer(json::write(data));
}

json::Value settingsValue(const AuthSettings& s) {
  json::Value v = json::Value::object();
  v.add("autoApprove", json::Value::boolean(s.autoApprove))
      .add("intervalSeconds", count(static_cast<std::uint64_t>(s.intervalSeconds)))
      .add("lifetimeSeconds", count(static_cast<std::uint64_t>(s.lifetimeSeconds)))
      .add("accessTtlSeconds", count(static_cast<std::uint64_t>(s.accessTtlSeconds)))
      .add("refreshTtlSeconds", count(static_cast<std::uint64_t>(s.refreshTtlSeconds)));
  return v;
}

// Changes the named settings; the others keep their values. Answers all of them.
Answer auth(const httplib::Request& req, State& state) {
  if (req.method == "GET") {
    return dataAnswer(
        json::write(state.withAccounts([](Accounts& a) { return settingsValue(a.settings()); })));
  }
  static constexpr std::array<std::string_view, 5> kFields = {
      "autoApprove", "intervalSeconds", "lifetimeSeconds", "accessTtlSeconds", "refreshTtlSeconds"};
  // Ten years: long enough for any test, short enough that no expiry overflows.
  constexpr std::int64_t kMaxTtl = 10LL * 366 * 24 * 3600;
  struct Limit {
    std::int64_t low, high;
  };
  static constexpr std::array<Limit, 4> kLimits = {
      {{1, kMaxIntervalSeconds}, {1, kMaxLifetimeSeconds}, {1, kMaxTtl}, {1, kMaxTtl}}};
  auto doc = json::parse(req.body);
  auto bound = doc ? json::bind(*doc, kFields, json::Mode::Strict) : std::nullopt;
  if (!bound) {
    return invalid(
        "the body must be an object of autoApprove, intervalSeconds, lifetimeSeconds, accessTtlSeconds and "
        "refreshTtlSeconds");
  }
  const auto& f = *bound;
  std::optional<bool> autoApprove;
  if (f[0] != nullptr) {
    if (!f[0]->isBool()) return invalid("autoApprove must be true or false");
    autoApprove = f[0]->asBool();
  }
  std::array<std::optional<std::int64_t>, 4> numbers;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (f[i + 1] == nullptr) continue;
    auto n = json::readInt64(f[i + 1]);
    if (!n || f[i + 1]->isNull() || *n < kLimits[i].low || *n > kLimits[i].high) {
      return invalid(std::string(kFields[i + 1]) + " must be an integer from " +
                     std::to_string(kLimits[i].low) + " to " + std::to_string(kLimits[i].high));
    }
    numbers[i] = n;
  }
  json::Value now = state.withAccounts([&](Accounts& accounts) {
    AuthSettings s = accounts.settings();
    if (autoApprove) s.autoApprove = *autoApprove;
    if (numbers[0]) s.intervalSeconds = static_cast<int>(*numbers[0]);
    if (numbers[1]) s.lifetimeSeconds = static_cast<int>(*numbers[1]);
    if (numbers[2]) s.accessTtlSeconds = *numbers[2];
    if (numbers[3]) s.refreshTtlSeconds = *numbers[3];
    accounts.setSettings(s);
    return settingsValue(s);
  });
  return dataAnswer(json::write(now));
}

// {"stepSeconds":n} sets the seconds between a task's state changes (0: final at once); GET reads it.
Answer tasks(const httplib::Request& req, State& state) {
  constexpr std::int64_t kMaxStep = 86400;
  if (req.method == "POST") {
    auto doc = json::parse(req.body);
    static constexpr std::array<std::string_view, 1> kFields = {"stepSeconds"};
    auto bound = doc ? json::bind(*doc, kFields, json::Mode::Strict) : std::nullopt;
    auto step = bound && (*bound)[0] != nullptr && !(*bound)[0]->isNull() ? json::readInt64((*bound)[0])
                                                                          : std::nullopt;
    if (!step || *step < 0 || *step > kMaxStep) {
      return invalid(R"(the body must be {"stepSeconds":n} with n from 0 to 86400)");
    }
    state.withTasks([&step](Tasks& t) { t.setStepSeconds(static_cast<int>(*step)); });
  }
  json::Value data = json::Value::object();
  data.add("stepSeconds",
           count(static_cast<std::uint64_t>(state.withTasks([](Tasks& t) { return t.stepSeconds(); }))));
  return dataAnswer(json::write(data));
}

// {"key":"…","contentType":"audio/wav"}: content the sandbox makes (a short silent WAV unless the type is
// an image or video one), stored for the sandbox user under the key and registered as one of their
// assets, as an upload and its registration would.
Answer sampleAsset(const httplib::Request& req, State& state) {
  auto doc = json::parse(req.body);
  std::string key;
  std::string contentType = "audio/wav";
  bool read = false;
  if (doc) {
    json::Fields f(*doc, json::Mode::Strict);
    key = f.text("key");
    if (auto type = f.optional("contentType", json::readString)) contentType = std::move(*type);
    read = f.ok() && !key.empty();
  }
  if (!read) return invalid(R"(the body must be {"key":"…"} with an optional "contentType")");
  const std::string like = contentType.starts_with("image/")   ? "aurelle-image"
                           : contentType.starts_with("video/") ? "motive-video"
                                                               : "";
  const Time now = state.now();
  return state.withAssets([&](Assets& assets, Uploads& uploads, Tasks&) {
    const ObjectVersion& object = uploads.storeGenerated(kGlobalUserId, kAppId, kSampleNamespace, key,
                                                         contentType, outputContent(like).first, now);
    Answer a = assets.registerObject(kGlobalUserId, kSampleNamespace, key, object.versionId, uploads, now);
    // Control requests answer 200 when they did what was asked.
    if (a.status == 201) a.status = 200;
    return a;
  });
}

}  // namespace

Answer control(const httplib::Request& req, State& state) {
  auto is = [&req](std::string_view method, std::string_view path) {
    return req.path == path && req.method == method;
  };
  if (auto answer = fileControl(req, state)) return *answer;
  if (is("POST", "/_sandbox/faults")) return faults(req, state);
  if (is("POST", "/_sandbox/catalogue")) return catalogue(req, state);
  if (is("GET", "/_sandbox/requests")) return requests(req, state);
  if (is("POST", "/_sandbox/approve")) return decide(req, state, true);
  if (is("POST", "/_sandbox/deny")) return decide(req, state, false);
  if (is("POST", "/_sandbox/auth") || is("GET", "/_sandbox/auth")) return auth(req, state);
  if (is("POST", "/_sandbox/tasks") || is("GET", "/_sandbox/tasks")) return tasks(req, state);
  if (is("POST", "/_sandbox/assets")) return sampleAsset(req, state);
  if (is("POST", "/_sandbox/reset")) {
    state.reset();
    json::Value data = json::Value::object();
    data.add("reset", json::Value::boolean(true));
    return dataAnswer(json::write(data));
  }
  for (std::string_view path :
       {"/_sandbox/faults", "/_sandbox/catalogue", "/_sandbox/requests", "/_sandbox/reset",
        "/_sandbox/approve", "/_sandbox/deny", "/_sandbox/auth", "/_sandbox/tasks", "/_sandbox/assets"}) {
    if (req.path == path) return errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed on this path");
  }
  return errorAnswer(404, "NOT_FOUND", "no such control endpoint");
}

}  // namespace kelto::sandbox

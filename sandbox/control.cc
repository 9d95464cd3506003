/*
 * Answers the requests under /_sandbox/ that steer and inspect the sandbox while it runs. control
 * offers each request to fileControl first, then picks a handler by exact method and path. A
 * handler reads its JSON body or query, acts on the shared State, in part through withAccounts,
 * withUploads, withTasks and withAssets, and wraps the result with dataAnswer. Input refused
 * through invalid is turned away before the handler has changed State.
 */
#include "control.h"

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

// json::Value::number is given decimal text, so 3 goes in as "3". The parameter is unsigned;
// callers with signed values cast them and must know they are not negative.
json::Value count(std::uint64_t n) {
  return json::Value::number(std::to_string(n));
}

Answer faults(const httplib::Request& req, State& state) {
  auto parsed = parseFault(req.body);
  if (!parsed) return invalid(parsed.error());
  // Only the fault is moved out of parsed; service is a separate member and stays readable in the
  // same call.
  std::size_t queued = state.queueFault(parsed->service, std::move(parsed->fault));
  json::Value data = json::Value::object();
  data.add("queued", count(queued));
  return dataAnswer(json::write(data));
}

Answer catalogue(const httplib::Request& req, State& state) {
  // Text that is not JSON becomes a default Value, leaving one check below to refuse bad syntax
  // and bad shape with the same message.
  const json::Value body = json::parse(req.body).value_or(json::Value());
  json::Fields f(body, json::Mode::Strict);
  const json::Value* status = f.value("publicationStatus");
  // f.ok() is asked after the members have been read, here and in the other handlers; keep that
  // order when adding a member.
  if (!f.ok() || status == nullptr || !status->isString() ||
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
  // A misspelt filter is refused, since ignoring it would return an unfiltered answer that looks
  // right.
  for (const auto& [name, value] : req.params) {
    if (name != "route" && name != "server") return invalid("unknown query parameter " + name);
  }
  // Stays empty when no server is named, which the two branches below treat differently.
  std::optional<ServiceId> service;
  if (req.has_param("server")) {
    service = serviceByName(req.get_param_value("server"));
    if (!service) return invalid(R"(server must be "api", "corvane" or "qiv")");
  }
  json::Value data = json::Value::object();
  if (req.has_param("route")) {
    auto route = parseRoute(req.get_param_value("route"));
    if (!route) return invalid(R"(route must be "METHOD /path", optionally ending in "*")");
    // A route count is for one server, so a missing server means Api here. In the list further
    // down it means all servers.
    ServiceId id = service.value_or(ServiceId::Api);
    // Echoes the route as parsed, so the caller sees which pattern was counted.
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

// Every credential handed out or proven since the last reset: sign-in device codes, claim proofs,
// access and refresh tokens, file-service grants.
Answer secrets(State& state) {
  json::Value list = json::Value::array();
  // The lambda returns by value, so the loop walks a list of its own and not data inside Accounts.
  // The grants below work the same way.
  for (const std::string& s : state.withAccounts([](Accounts& a) { return a.secrets(); })) {
    list.push(json::Value::string(s));
  }
  for (const std::string& s : state.withUploads([](Uploads& u) { return u.grants(); })) {
    list.push(json::Value::string(s));
  }
  json::Value data = json::Value::object();
  data.add("secrets", std::move(list));
  return dataAnswer(json::write(data));
}

// {} or {"userCode":"..."}: the authorization with that code, or the most recent pending one.
Answer decide(const httplib::Request& req, State& state, bool approve) {
  // A POST without a body is read as {}, which decides the most recent pending authorization. Both
  // arms are string_view, so the body is not copied for the choice.
  const json::Value body = json::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body))
                               .value_or(json::Value());
  json::Fields f(body, json::Mode::Strict);
  const json::Value* userCode = f.value("userCode");
  if (!f.ok() || (userCode != nullptr && !userCode->isString())) {
    return invalid(R"(the body must be {} or {"userCode":"ABCD-1234"})");
  }
  // Empty means no code was given. A userCode of "" is passed on as a code and does not select the
  // most recent one.
  std::optional<std::string> code;
  if (userCode != nullptr) code = userCode->text();
  bool done =
      state.withAccounts([&code, approve](Accounts& accounts) { return accounts.decide(code, approve); });
  if (!done) return errorAnswer(404, "NOT_FOUND", "no pending authorization with this user code");
  json::Value data = json::Value::object();
  // The member name tells the outcome and its value is true either way: {"approved":true} or
  // {"denied":true}.
  data.add(approve ? "approved" : "denied", json::Value::boolean(true));
  return dataAnswer(json::write(data));
}

// Shared by the GET and POST answers of auth, so both have the same five members. The casts rely
// on the numbers not being negative; auth accepts nothing below 1.
json::Value settingsValue(const AuthSettings& s) {
  json::Value v = json::Value::object();
  v.add("autoApprove", json::Value::boolean(s.autoApprove))
      .add("intervalSeconds", count(static_cast<std::uint64_t>(s.intervalSeconds)))
      .add("lifetimeSeconds", count(static_cast<std::uint64_t>(s.lifetimeSeconds)))
      .add("accessTtlSeconds", count(static_cast<std::uint64_t>(s.accessTtlSeconds)))
      .add("refreshTtlSeconds", count(static_cast<std::uint64_t>(s.refreshTtlSeconds)));
  return v;
}

// A sign-in setting in seconds: left out, or an integer from 1 to `high`.
struct Setting {
  std::string_view name;
  std::int64_t high;
  const json::Value* given;  // nullptr when left out

  bool valid() const {
    if (given == nullptr) return true;
    auto n = json::readInt64(given);
    // A JSON null counts as given and is refused, unlike a member left out. With a high of
    // 316224000, both 1 and 316224000 pass, while 0 and 316224001 do not.
    return n && !given->isNull() && *n >= 1 && *n <= high;
  }
  // The new value, when one was given.
  std::optional<std::int64_t> value() const {
    // Does no range check of its own, so valid() must have been true before the value is used.
    return given != nullptr ? json::readInt64(given) : std::nullopt;
  }
};

// Changes the named settings; the others keep their values. Answers all of them.
Answer auth(const httplib::Request& req, State& state) {
  // Returns before the body is looked at, so a GET reads the settings whatever it carries.
  if (req.method == "GET") {
    return dataAnswer(
        json::write(state.withAccounts([](Accounts& a) { return settingsValue(a.settings()); })));
  }
  // Ten years: long enough for any test, short enough that no expiry overflows.
  constexpr std::int64_t kMaxTtl = 10LL * 366 * 24 * 3600;
  const json::Value body = json::parse(req.body).value_or(json::Value());
  json::Fields f(body, json::Mode::Strict);
  const json::Value* autoApprove = f.value("autoApprove");
  // Building a Setting also asks f for its member, so all four must be built before f.ok() is
  // called.
  const auto setting = [&f](std::string_view name, std::int64_t high) {
    return Setting{name, high, f.value(name)};
  };
  // These two limits must fit an int, because the values are narrowed to int when stored below.
  // The two token lifetimes are stored without narrowing.
  const Setting interval = setting("intervalSeconds", kMaxIntervalSeconds);
  const Setting lifetime = setting("lifetimeSeconds", kMaxLifetimeSeconds);
  const Setting accessTtl = setting("accessTtlSeconds", kMaxTtl);
  const Setting refreshTtl = setting("refreshTtlSeconds", kMaxTtl);
  if (!f.ok()) {
    return invalid(
        "the body must be an object of autoApprove, intervalSeconds, lifetimeSeconds, accessTtlSeconds and "
        "refreshTtlSeconds");
  }
  if (autoApprove != nullptr && !autoApprove->isBool()) return invalid("autoApprove must be true or false");
  // All four are checked before any is stored, so one bad number leaves every setting as it was.
  // The message names the first bad one in this order.
  for (const Setting* s : {&interval, &lifetime, &accessTtl, &refreshTtl}) {
    if (!s->valid()) {
      return invalid(std::string(s->name) + " must be an integer from 1 to " + std::to_string(s->high));
    }
  }
  // Starts from the current settings and overwrites only what was given: {"intervalSeconds":1}
  // changes one field, and the answer still lists all five. The answer is built from the same s
  // that was handed to setSettings.
  json::Value now = state.withAccounts([&](Accounts& accounts) {
    AuthSettings s = accounts.settings();
    if (autoApprove != nullptr) s.autoApprove = autoApprove->asBool();
    if (auto n = interval.value()) s.intervalSeconds = static_cast<int>(*n);
    if (auto n = lifetime.value()) s.lifetimeSeconds = static_cast<int>(*n);
    if (auto n = accessTtl.value()) s.accessTtlSeconds = *n;
    if (auto n = refreshTtl.value()) s.refreshTtlSeconds = *n;
    accounts.setSettings(s);
    return settingsValue(s);
  });
  return dataAnswer(json::write(now));
}

// {"stepSeconds":n} sets the seconds between a task's state changes (0: final at once); GET reads it.
Answer tasks(const httplib::Request& req, State& state) {
  // One day in seconds. The refusal message below repeats the number, so change both together.
  constexpr std::int64_t kMaxStep = 86400;
  // Only a POST changes the step; it then goes on to the same read-back that answers a GET.
  if (req.method == "POST") {
    const json::Value body = json::parse(req.body).value_or(json::Value());
    json::Fields f(body, json::Mode::Strict);
    const json::Value* given = f.value("stepSeconds");
    // Left empty when the body has the wrong shape, the member is missing or null, or it does not
    // read as an integer, so a single test below covers them all. Zero is allowed here, unlike in
    // the sign-in settings.
    auto step = f.ok() && given != nullptr && !given->isNull() ? json::readInt64(given) : std::nullopt;
    if (!step || *step < 0 || *step > kMaxStep) {
      return invalid(R"(the body must be {"stepSeconds":n} with n from 0 to 86400)");
    }
    // The upper limit of 86400 has been checked, so the cast to int loses nothing.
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
  // Turns true only when the body parsed, its members were accepted and key is not empty; in any
  // other case nothing is stored.
  bool read = false;
  if (doc) {
    json::Fields f(*doc, json::Mode::Strict);
    key = f.text("key");
    // The audio/wav default survives unless a type was given.
    if (auto type = f.optional("contentType", json::readString)) contentType = std::move(*type);
    read = f.ok() && !key.empty();
  }
  if (!read) return invalid(R"(the body must be {"key":"…"} with an optional "contentType")");
  // Only the prefix picks the kind of content: image/png and image/webp both select
  // "aurelle-image", and audio/mpeg selects "". The object is still stored under the contentType
  // as given.
  const std::string like = contentType.starts_with("image/")   ? "aurelle-image"
                           : contentType.starts_with("video/") ? "motive-video"
                                                               : "";
  // Taken once, so that storing and registering carry the same time.
  const Time now = state.now();
  return state.withAssets([&](Assets& assets, Uploads& uploads, Tasks&) {
    const ObjectVersion& object = uploads.storeGenerated(kGlobalUserId, kAppId, kSampleNamespace, key,
                                                         contentType, outputContent(like).first, now);
    // Passes the versionId of the object just stored, which ties the asset to that version and not
    // merely to the key.
    Answer a = assets.registerObject(kGlobalUserId, kSampleNamespace, key, object.versionId, uploads, now);
    // Control requests answer 200 when they did what was asked.
    if (a.status == 201) a.status = 200;
    return a;
  });
}

}  // namespace

Answer control(const httplib::Request& req, State& state) {
  // Compares the whole path, so "/_sandbox/faults/" with a trailing slash does not match.
  auto is = [&req](std::string_view method, std::string_view path) {
    return req.path == path && req.method == method;
  };
  // An answer from fileControl ends the matter; an empty result lets the request go on to the
  // endpoints below.
  if (auto answer = fileControl(req, state)) return *answer;
  if (is("POST", "/_sandbox/faults")) return faults(req, state);
  if (is("DELETE", "/_sandbox/faults")) {
    json::Value data = json::Value::object();
    data.add("dropped", count(state.clearFaults()));
    return dataAnswer(json::write(data));
  }
  if (is("POST", "/_sandbox/catalogue")) return catalogue(req, state);
  if (is("GET", "/_sandbox/requests")) return requests(req, state);
  if (is("POST", "/_sandbox/approve")) return decide(req, state, true);
  if (is("POST", "/_sandbox/deny")) return decide(req, state, false);
  // Both methods share one handler, which tells them apart by req.method; the tasks endpoint does
  // the same.
  if (is("POST", "/_sandbox/auth") || is("GET", "/_sandbox/auth")) return auth(req, state);
  if (is("POST", "/_sandbox/tasks") || is("GET", "/_sandbox/tasks")) return tasks(req, state);
  if (is("POST", "/_sandbox/assets")) return sampleAsset(req, state);
  if (is("GET", "/_sandbox/secrets")) return secrets(state);
  if (is("POST", "/_sandbox/reset")) {
    state.reset();
    json::Value data = json::Value::object();
    data.add("reset", json::Value::boolean(true));
    return dataAnswer(json::write(data));
  }
  // Reached only when no method and path pair matched, so a path listed here was called with the
  // wrong method: PUT /_sandbox/tasks gives 405, an unknown path 404. A new endpoint needs its
  // path in this list as well as a line above, or a wrong method on it would be answered as if the
  // path did not exist.
  for (std::string_view path : {"/_sandbox/faults", "/_sandbox/catalogue", "/_sandbox/requests",
                                "/_sandbox/reset", "/_sandbox/approve", "/_sandbox/deny", "/_sandbox/auth",
                                "/_sandbox/tasks", "/_sandbox/assets", "/_sandbox/secrets"}) {
    if (req.path == path) return errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed on this path");
  }
  return errorAnswer(404, "NOT_FOUND", "no such control endpoint");
}

}  // namespace kelto::sandbox

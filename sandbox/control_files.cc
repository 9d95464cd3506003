/*
 * Answers the control requests about files, credentials and held requests. fileControl() picks the
 * handler by exact path and method, and returns nullopt for a path it does not know, so that the
 * caller can go on looking. The handlers check the request body first and then reach the upload
 * records through State::withUploads(), so a refused body changes nothing. Results go out as JSON
 * values written into a data answer, refusals as an error answer with a code.
 */
#include "control_files.h"

#include <cstdint>
#include <string>

#include "json/binding.h"
#include "json/checks.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::sandbox {
namespace {

// 5 GiB, 5368709120 bytes. The shift starts from a 64-bit value because the result does not fit 32
// bits. The messages in settings() spell out the limits as digits and have to change along with
// these constants.
constexpr std::int64_t kMaxPartSize = std::int64_t{5} << 30;
constexpr std::int64_t kMaxPolls = 1000;

Answer invalid(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

// The number is built from its decimal text, so a large byte count keeps all its digits.
json::Value num(std::int64_t n) {
  return json::Value::number(std::to_string(n));
}

json::Value settingsValue(const FileSettings& s) {
  json::Value v = json::Value::object();
  v.add("partSize", num(s.partSize))
      .add("completion", json::Value::string(s.deferCompletion ? "deferred" : "immediate"))
      .add("operationPolls", num(s.operationPolls))
      .add("tokenSeconds", num(s.tokenSeconds))
      .add("tokenBaseUrl", json::Value::string(s.tokenBaseUrl));
  return v;
}

// nullopt covers every way to be wrong: a missing member, another type, a number that is no 64-bit
// integer, and one out of range. Both bounds belong to the range.
std::optional<std::int64_t> intIn(const json::Value* v, std::int64_t low, std::int64_t high) {
  auto n = v != nullptr && v->isNumber() ? json::readInt64(v) : std::nullopt;
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

// Changes the named settings; the others keep their values. Answers all of them.
Answer settings(const httplib::Request& req, State& state) {
  if (req.method == "GET")
    return dataAnswer(json::write(state.withUploads([](Uploads& u) { return settingsValue(u.settings()); })));
  auto doc = json::parse(req.body);
  auto m = doc && json::uniqueObject(req.body) ? json::membersByName(*doc) : std::nullopt;
  if (!m) return invalid("the body must be one JSON object");
  // The values are gathered here and applied only after the whole body has passed.
  // {"partSize":1000,"operationPolls":2000} is refused for its second member, and the part size
  // stays as it was.
  std::optional<std::int64_t> partSize, polls, seconds;
  std::optional<bool> deferred;
  std::optional<std::string> baseUrl;
  for (const auto& [name, value] : *m) {
    if (name == "partSize") {
      partSize = intIn(value, 1, kMaxPartSize);
      if (!partSize) return invalid("partSize must be an integer from 1 to 5368709120");
    } else if (name == "operationPolls") {
      polls = intIn(value, 0, kMaxPolls);
      if (!polls) return invalid("operationPolls must be an integer from 0 to 1000");
    } else if (name == "tokenSeconds") {
      seconds = intIn(value, 1, kMaxTokenSeconds);
      if (!seconds) return invalid("tokenSeconds must be an integer from 1 to 1800");
    } else if (name == "completion") {
      if (!value->isString() || (value->text() != "immediate" && value->text() != "deferred")) {
        return invalid(R"(completion must be "immediate" or "deferred")");
      }
      // The text is one of the two words by now, so anything but "deferred" means "immediate".
      deferred = value->text() == "deferred";
    } else if (name == "tokenBaseUrl") {
      if (!value->isString()) return invalid("tokenBaseUrl must be a string");
      baseUrl = value->text();
    } else {
      return invalid(
          "unknown member; allowed: partSize, completion, operationPolls, tokenSeconds, tokenBaseUrl");
    }
  }
  return dataAnswer(json::write(state.withUploads([&](Uploads& u) {
    FileSettings s = u.settings();
    if (partSize) s.partSize = *partSize;
    // The ranges checked above fit an int, so these casts lose nothing.
    if (polls) s.operationPolls = static_cast<int>(*polls);
    if (seconds) s.tokenSeconds = static_cast<int>(*seconds);
    if (deferred) s.deferCompletion = *deferred;
    if (baseUrl) s.tokenBaseUrl = *baseUrl;
    u.setSettings(s);
    return settingsValue(s);
  })));
}

// {"size":n}: a PUT target that does a part's work on n bytes and keeps none.
// A byte target outside any upload, for measuring what a transfer costs at least: with {"size":n} a
// PUT target that takes n bytes and keeps none, with {"versionId":v} a GET target for that stored
// version, good for ten minutes.
Answer scratchTarget(const httplib::Request& req, State& state) {
  // A body that does not parse becomes an empty value, has neither member and ends in the same 400
  // as a wrong one.
  const json::Value body = json::parse(req.body).value_or(json::Value());
  json::Fields f(body, json::Mode::Strict);
  const json::Value* given = f.value("size");
  const json::Value* versionId = f.value("versionId");
  // Exactly one of the two members must be given. With {"size":5,"versionId":"ver_1"} the size is
  // dropped because versionId is there, the download is ruled out because size is there, and the
  // request is refused.
  auto size = f.ok() && versionId == nullptr ? intIn(given, 1, kMaxUploadSize) : std::nullopt;
  const bool download = f.ok() && given == nullptr && versionId != nullptr && versionId->isString();
  if (!size && !download) {
    return invalid(R"(the body must be {"size":n} with n from 1 to 1099511627776, or {"versionId":"…"})");
  }
  const std::string origin = state.qivOrigin();
  if (origin.empty())
    return errorAnswer(503, "QIV_UNAVAILABLE", "the file service is not running in this sandbox");
  const Time now = state.now();
  // Reading *size is allowed in the second branch: the check above let the request pass without a
  // download only if a size was set.
  auto url = state.withUploads([&](Uploads& u) {
    return download ? u.downloadTarget(versionId->text(), origin, now + std::chrono::minutes(10))
                    : u.scratchTarget(*size, origin, now);
  });
  // A missing URL means different things: for a download that no such version is stored, for an
  // upload that no random target could be drawn.
  if (!url && download) return errorAnswer(404, "NOT_FOUND", "no such object version");
  if (!url) return errorAnswer(500, "INTERNAL", "the random source failed", true);
  json::Value headers = json::Value::object();
  // The client has to send this type with its PUT; a GET needs no header and gets an empty object.
  if (!download) headers.add("Content-Type", json::Value::string("application/octet-stream"));
  json::Value v = json::Value::object();
  v.add("url", json::Value::string(std::move(*url)))
      .add("method", json::Value::string(download ? "GET" : "PUT"))
      .add("headers", std::move(headers));
  return dataAnswer(json::write(v));
}

Answer holds(State& state) {
  // The three counts come from separate calls, so while requests come and go they need not
  // describe the same instant.
  const std::uint64_t releases = state.releases();
  const std::size_t operations =
      state.withUploads([releases](const Uploads& u) { return u.heldOperations(releases); });
  json::Value v = json::Value::object();
  v.add("requests", num(static_cast<std::int64_t>(state.heldRequests())))
      .add("operations", num(static_cast<std::int64_t>(operations)))
      .add("active", num(static_cast<std::int64_t>(state.activeRequests())));
  return dataAnswer(json::write(v));
}

}  // namespace

std::optional<Answer> fileControl(const httplib::Request& req, State& state) {
  auto is = [&req](std::string_view method, std::string_view path) {
    return req.path == path && req.method == method;
  };
  // Takes a pointer to one of the const reading methods of Uploads, so the three record lists
  // share one way to be read and written out.
  auto list = [&state](json::Value (Uploads::*read)() const) {
    return dataAnswer(json::write(state.withUploads([read](const Uploads& u) { return (u.*read)(); })));
  };
  if (is("GET", "/_sandbox/files") || is("POST", "/_sandbox/files")) return settings(req, state);
  if (is("GET", "/_sandbox/files/uploads")) return list(&Uploads::uploadsValue);
  if (is("GET", "/_sandbox/files/transfers")) return list(&Uploads::transfersValue);
  if (is("GET", "/_sandbox/files/objects")) return list(&Uploads::objectsValue);
  if (is("POST", "/_sandbox/files/targets")) return scratchTarget(req, state);
  if (is("GET", "/_sandbox/credentials")) return dataAnswer(json::write(state.credentialsValue()));
  if (is("GET", "/_sandbox/holds")) return holds(state);
  if (is("POST", "/_sandbox/release")) {
    json::Value v = json::Value::object();
    v.add("released", num(static_cast<std::int64_t>(state.release())));
    return dataAnswer(json::write(v));
  }
  // Reached only when no pair of method and path matched, so a path found here was asked for with
  // the wrong method. A new endpoint has to be entered in this list too, or a wrong method on it
  // would pass as an unknown path.
  for (std::string_view path :
       {"/_sandbox/files", "/_sandbox/files/uploads", "/_sandbox/files/transfers", "/_sandbox/files/objects",
        "/_sandbox/files/targets", "/_sandbox/credentials", "/_sandbox/holds", "/_sandbox/release"}) {
    if (req.path == path) return errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed on this path");
  }
  return std::nullopt;
}

}  // namespace kelto::sandbox

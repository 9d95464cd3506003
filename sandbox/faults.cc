/*
 * Turns a posted JSON description into a Fault and hands queued faults out to matching requests.
 * parseFault checks the members one after another and returns the first problem as text, using
 * parseRoute for the route. FaultQueue then keeps the faults in arrival order; take tries their
 * routes in turn until one matches, comparing the method and walking the path through matchPath.
 * The queue relies on checks made while parsing, such as a count of at least 1.
 */
#include "faults.h"

#include <array>
#include <cstdint>
#include <span>

#include "json/binding.h"
#include "json/document.h"
#include "json/text.h"

namespace kelto::sandbox {
namespace {

// Indexed by ServiceId, so the order must follow the enum.
constexpr std::array<std::string_view, kServiceCount> kServiceNames = {"api", "corvane", "qiv"};

// Both limits fit in an int, so the narrowing casts in parseFault lose nothing.
constexpr int kMaxCount = 1'000'000;
constexpr int kMaxDelayMs = 600'000;

bool tokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Printable ASCII and tab only: anything else could split the header or the answer.
bool validHeaderValue(std::string_view value) {
  // A byte from 0x80 up fails whether char is signed or not: as a negative number it is below ' ',
  // as a positive one above '~'.
  for (char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

// The HTTP library writes these itself from the body it sends; a fault changing them would not reach
// the wire as given.
bool managedHeader(std::string_view name) {
  for (std::string_view managed : {"Content-Length", "Transfer-Encoding", "Connection"}) {
    if (json::equalFold(name, managed)) return true;
  }
  return false;
}

// JSON null counts as absent, so a null member leaves the default in place.
bool present(const json::Value* v) {
  return v != nullptr && !v->isNull();
}

// Both bounds are inclusive, and the same message covers a wrong type and a value out of range.
std::expected<std::int64_t, std::string> intIn(const json::Value* v, std::string_view name, std::int64_t low,
                                               std::int64_t high) {
  auto n = json::readInt64(v);
  if (!n || *n < low || *n > high) {
    return std::unexpected(std::string(name) + " must be an integer from " + std::to_string(low) + " to " +
                           std::to_string(high));
  }
  return *n;
}

}  // namespace

std::string_view serviceName(ServiceId id) {
  return kServiceNames[static_cast<std::size_t>(id)];
}

std::optional<ServiceId> serviceByName(std::string_view name) {
  for (std::size_t i = 0; i < kServiceNames.size(); ++i) {
    if (kServiceNames[i] == name) return static_cast<ServiceId>(i);
  }
  return std::nullopt;
}

namespace {

// "*" stands for one whole path segment; at the end of a prefix route the rest may be anything.
bool matchPath(std::string_view pattern, std::string_view path, bool prefix) {
  while (!pattern.empty()) {
    if (pattern.front() == '*') {
      const auto end = path.find('/');
      // A slash right here means an empty segment, which "*" does not match, so "/a//ack" is
      // refused.
      if (end == 0) return false;
      pattern.remove_prefix(1);
      path.remove_prefix(end == std::string_view::npos ? path.size() : end);
      continue;
    }
    if (path.empty() || path.front() != pattern.front()) return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
  }
  return prefix || path.empty();
}

}  // namespace

bool Route::matches(std::string_view requestMethod, std::string_view requestPath) const {
  if (requestMethod != method) return false;
  return matchPath(path, requestPath, prefix);
}

std::string Route::text() const {
  return method + " " + path + (prefix ? "*" : "");
}

std::optional<Route> parseRoute(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  Route route;
  for (char c : text.substr(0, space)) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  route.method = text.substr(0, space);
  std::string_view path = text.substr(space + 1);
  if (path.ends_with('*')) {
    route.prefix = true;
    path.remove_suffix(1);
  }
  if (!path.starts_with('/')) return std::nullopt;
  // The path is known to start with "/", so a "*" is never at index 0 and looking back one byte
  // stays inside.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c <= ' ' || c == 0x7f) return std::nullopt;
    // Inside the path a "*" must be a whole segment: "/a/*/b".
    if (c == '*' && (path[i - 1] != '/' || (i + 1 < path.size() && path[i + 1] != '/'))) return std::nullopt;
  }
  route.path = path;
  return route;
}

std::expected<FaultRequest, std::string> parseFault(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->isObject()) return std::unexpected("the body must be one JSON object");
  static constexpr std::array<std::string_view, 13> kFields = {
      "server", "route",     "count",   "status", "code",  "retryable", "headers",
      "body",   "bodyBytes", "delayMs", "drop",   "stall", "operation"};
  auto bound = json::bind(*doc, kFields, json::Mode::Strict);
  if (!bound) {
    return std::unexpected(
        "unknown member; allowed: server, route, count, status, code, retryable, headers, body, bodyBytes, "
        "delayMs, drop, stall, operation");
  }
  const auto& f = *bound;
  // The names take their values by position and must keep the order of kFields.
  auto [server, route, count, status, code, retryable, headers, rawBody, bodyBytes, delayMs, drop, stall,
        operation] = std::array<const json::Value*, 13>{f[0], f[1], f[2], f[3],  f[4],  f[5], f[6],
                                                        f[7], f[8], f[9], f[10], f[11], f[12]};

  FaultRequest out;
  if (present(server)) {
    auto name = json::readString(server);
    auto id = name ? serviceByName(*name) : std::nullopt;
    if (!id) return std::unexpected("server must be \"api\", \"corvane\" or \"qiv\"");
    out.service = *id;
  }
  Fault& fault = out.fault;

  auto routeText = json::readString(route);
  if (!present(route) || !routeText) return std::unexpected("route is required, e.g. \"GET /v1/models\"");
  auto parsed = parseRoute(*routeText);
  if (!parsed) return std::unexpected("route must be \"METHOD /path\", optionally ending in \"*\"");
  fault.route = std::move(*parsed);

  if (present(count)) {
    auto n = intIn(count, "count", 1, kMaxCount);
    if (!n) return std::unexpected(n.error());
    fault.count = static_cast<int>(*n);
  }
  if (present(status)) {
    auto n = intIn(status, "status", 100, 599);
    if (!n) return std::unexpected(n.error());
    fault.status = static_cast<int>(*n);
  }
  if (present(code)) {
    auto text = json::readString(code);
    if (!text || text->empty()) return std::unexpected("code must be a non-empty string");
    fault.code = std::move(*text);
  }
  if (present(retryable)) {
    auto flag = json::readBool(retryable);
    if (!flag) return std::unexpected("retryable must be true or false");
    fault.retryable = *flag;
  }
  if (present(rawBody)) {
    auto text = json::readString(rawBody);
    if (!text || text->size() > kMaxFaultBody)
      return std::unexpected("body must be a string of at most 64 MiB");
    fault.body = std::move(*text);
  }
  if (present(bodyBytes)) {
    auto n = intIn(bodyBytes, "bodyBytes", 0, static_cast<std::int64_t>(kMaxFaultBody));
    if (!n) return std::unexpected(n.error());
    fault.bodyBytes = static_cast<std::size_t>(*n);
  }
  // Tests presence, not content: an empty body or a bodyBytes of 0 still counts. With code and
  // body both given the sum is 2 and the request is refused.
  if ((fault.code ? 1 : 0) + (fault.body ? 1 : 0) + (fault.bodyBytes ? 1 : 0) > 1) {
    return std::unexpected("code, body and bodyBytes exclude each other");
  }
  if (present(headers)) {
    if (!headers->isObject()) return std::unexpected("headers must be an object of strings");
    for (const auto& member : headers->members()) {
      if (!member.value.isString()) return std::unexpected("headers must be an object of strings");
      if (!validHeaderName(member.name)) return std::unexpected("invalid header name: " + member.name);
      // Compared without regard to case, so "content-length" is refused too.
      if (managedHeader(member.name)) return std::unexpected("header " + member.name + " cannot be set");
      if (!validHeaderValue(member.value.text())) {
        return std::unexpected("header " + member.name + " has characters outside printable ASCII");
      }
      fault.headers.emplace_back(member.name, member.value.text());
    }
  }
  if (present(delayMs)) {
    auto n = intIn(delayMs, "delayMs", 0, kMaxDelayMs);
    if (!n) return std::unexpected(n.error());
    fault.delayMs = static_cast<int>(*n);
  }
  if (present(drop)) {
    auto flag = json::readBool(drop);
    if (!flag) return std::unexpected("drop must be true or false");
    fault.drop = *flag;
  }
  if (present(stall)) {
    auto flag = json::readBool(stall);
    if (!flag) return std::unexpected("stall must be true or false");
    fault.stall = *flag;
  }
  if (present(operation)) {
    // Left out, the string stays empty, which stands for the usual completion.
    auto state = json::readString(operation);
    if (!state || (*state != "running" && *state != "failed" && *state != "cancelled")) {
      return std::unexpected(R"(operation must be "running", "failed" or "cancelled")");
    }
    fault.operation = std::move(*state);
  }
  return out;
}

// The count must be at least 1: take drops an entry only when its count reaches exactly 0.
void FaultQueue::push(Fault fault) {
  faults_.push_back(std::move(fault));
}

// Entries that do not match are passed over and keep their place and count. With a count of 2, the
// first matching call leaves 1 and the second removes the entry.
std::optional<Fault> FaultQueue::take(std::string_view method, std::string_view path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->route.matches(method, path)) continue;
    // Copied before the erase, which destroys the element the iterator points to.
    Fault taken = *it;
    if (--it->count == 0) faults_.erase(it);
    // The copy stands for a single answer, whatever is left in the queue.
    taken.count = 1;
    return taken;
  }
  return std::nullopt;
}

// Adds up remaining uses, so one entry with a count of 2 contributes 2.
std::size_t FaultQueue::pending() const {
  std::size_t n = 0;
  for (const auto& f : faults_) n += static_cast<std::size_t>(f.count);
  return n;
}

}  // namespace kelto::sandbox

#include "faults.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include "json/binding.h"
#include "json/document.h"
#include "json/text.h"

namespace kelto::sandbox {
namespace {

// Indexed by ServiceId, so the order must follow the enum.
constexpr std::array<std::string_view, kServiceCount> kServiceNames = {"api", "corvane", "qiv"};

constexpr int kMaxCount = 1'000'000;
constexpr int kMaxDelayMs = 600'000;
constexpr std::string_view kRouteRequired = R"(route is required, e.g. "GET /v1/models")";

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

namespace {

// What a member's reader is given: the member's name and value, and the request it fills.
struct Read {
  std::string_view name;
  const json::Value& value;
  FaultRequest& out;

  Fault& fault() const { return out.fault; }

  template <class T>
  std::optional<std::string> integer(std::int64_t low, std::int64_t high, T& into) const {
    auto n = intIn(&value, name, low, high);
    if (!n) return n.error();
    if constexpr (requires { into.value(); }) {
      into = static_cast<typename T::value_type>(*n);
    } else {
      into = static_cast<T>(*n);
    }
    return std::nullopt;
  }
  std::optional<std::string> flag(bool& into) const {
    auto flag = json::readBool(&value);
    if (!flag) return std::string(name) + " must be true or false";
    into = *flag;
    return std::nullopt;
  }
};

std::optional<std::string> readServer(const Read& r) {
  auto name = json::readString(&r.value);
  auto id = name ? serviceByName(*name) : std::nullopt;
  if (!id) return R"(server must be "api", "corvane" or "qiv")";
  r.out.service = *id;
  return std::nullopt;
}

std::optional<std::string> readRoute(const Read& r) {
  auto text = json::readString(&r.value);
  if (!text) return std::string(kRouteRequired);
  auto parsed = parseRoute(*text);
  if (!parsed) return R"(route must be "METHOD /path", optionally ending in "*")";
  r.fault().route = std::move(*parsed);
  return std::nullopt;
}

std::optional<std::string> readCode(const Read& r) {
  auto text = json::readString(&r.value);
  if (!text || text->empty()) return "code must be a non-empty string";
  r.fault().code = std::move(*text);
  return std::nullopt;
}

std::optional<std::string> readBody(const Read& r) {
  auto text = json::readString(&r.value);
  if (!text || text->size() > kMaxFaultBody) return "body must be a string of at most 64 MiB";
  r.fault().body = std::move(*text);
  return std::nullopt;
}

std::optional<std::string> readHeaders(const Read& r) {
  if (!r.value.isObject()) return "headers must be an object of strings";
  for (const auto& member : r.value.members()) {
    if (!member.value.isString()) return "headers must be an object of strings";
    if (!validHeaderName(member.name)) return "invalid header name: " + member.name;
    if (managedHeader(member.name)) return "header " + member.name + " cannot be set";
    if (!validHeaderValue(member.value.text())) {
      return "header " + member.name + " has characters outside printable ASCII";
    }
    r.fault().headers.emplace_back(member.name, member.value.text());
  }
  return std::nullopt;
}

std::optional<std::string> readOperation(const Read& r) {
  auto state = json::readString(&r.value);
  if (!state || (*state != "running" && *state != "failed" && *state != "cancelled")) {
    return R"(operation must be "running", "failed" or "cancelled")";
  }
  r.fault().operation = std::move(*state);
  return std::nullopt;
}

// One member of a posted fault: its name and the reader that puts it into its member of Fault, which
// service.cc applies where it acts (`operation` only the upload completion route does). Members are
// read in this order, so the first broken one is the one named. A new fault is a member of Fault, a row
// here, its effect where it acts, and its row in README.md (faults_test compares the two tables).
struct FaultMember {
  std::string_view name;
  std::optional<std::string> (*read)(const Read&);
  std::string_view missing = {};  // the error when the member is absent; empty when it is optional
};

constexpr std::array<FaultMember, 13> kMembers = {{
    // which requests it answers
    {"server", readServer},
    {"route", readRoute, kRouteRequired},
    {"count", [](const Read& r) { return r.integer(1, kMaxCount, r.fault().count); }},
    // the answer: replaced, or the real one changed
    {"status", [](const Read& r) { return r.integer(100, 599, r.fault().status); }},
    {"code", readCode},
    {"retryable", [](const Read& r) { return r.flag(r.fault().retryable); }},
    {"headers", readHeaders},
    {"body", readBody},
    {"bodyBytes",
     [](const Read& r) {
       return r.integer(0, static_cast<std::int64_t>(kMaxFaultBody), r.fault().bodyBytes);
     }},
    // when and how it goes out
    {"delayMs", [](const Read& r) { return r.integer(0, kMaxDelayMs, r.fault().delayMs); }},
    {"drop", [](const Read& r) { return r.flag(r.fault().drop); }},
    {"stall", [](const Read& r) { return r.flag(r.fault().stall); }},
    // the upload completion's outcome
    {"operation", readOperation},
}};

std::string allowedMembers() {
  std::string text;
  for (const auto& m : kMembers) text += (text.empty() ? "" : ", ") + std::string(m.name);
  return text;
}

}  // namespace

std::vector<std::string_view> faultMembers() {
  std::vector<std::string_view> names;
  for (const auto& m : kMembers) names.push_back(m.name);
  return names;
}

std::expected<FaultRequest, std::string> parseFault(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->isObject()) return std::unexpected("the body must be one JSON object");
  json::Fields f(*doc, json::Mode::Strict);
  std::array<const json::Value*, kMembers.size()> values{};
  for (std::size_t i = 0; i < kMembers.size(); ++i) values[i] = f.value(kMembers[i].name);
  if (!f.ok()) return std::unexpected("unknown member; allowed: " + allowedMembers());

  FaultRequest out;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const FaultMember& member = kMembers[i];
    if (!present(values[i])) {
      if (!member.missing.empty()) return std::unexpected(std::string(member.missing));
      continue;
    }
    if (auto wrong = member.read({member.name, *values[i], out})) return std::unexpected(std::move(*wrong));
  }
  const Fault& fault = out.fault;
  if ((fault.code ? 1 : 0) + (fault.body ? 1 : 0) + (fault.bodyBytes ? 1 : 0) > 1) {
    return std::unexpected("code, body and bodyBytes exclude each other");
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

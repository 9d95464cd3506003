// The fault switch: answers that replace the real handler's for the next requests of a route, so tests
// can make the services fail on purpose.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::sandbox {

// The three services the sandbox plays. Faults and request counts are kept per service, so a route
// always means the route on the service the request arrived at.
enum class ServiceId { Api, Corvane, Qiv };
inline constexpr std::size_t kServiceCount = 3;

std::string_view serviceName(ServiceId id);
std::optional<ServiceId> serviceByName(std::string_view name);

// "METHOD /path", where a trailing "*" in the path matches any rest of the path (also an empty one)
// and a "*" segment inside it ("/a/*/b") matches any one segment.
struct Route {
  std::string method;
  std::string path;  // without the "*"
  bool prefix = false;

  bool matches(std::string_view requestMethod, std::string_view requestPath) const;
  std::string text() const;
};

// nullopt unless the text is an upper-case method, one space, and a path starting with "/" with no
// white space and no "*" except as its last character or as a whole segment.
std::optional<Route> parseRoute(std::string_view text);

// Largest body a fault may carry or pad to; keeps a typo from exhausting memory.
inline constexpr std::size_t kMaxFaultBody = 64u << 20;

struct Fault {
  Route route;
  int count = 1;                         // how many matching requests it answers
  std::optional<int> status;             // HTTP status; see faultStatus
  std::optional<std::string> code;       // answer with an error envelope of this code
  bool retryable = false;                // the envelope's retryable flag
  std::optional<std::string> body;       // answer with exactly this body
  std::optional<std::size_t> bodyBytes;  // answer with the real answer padded with spaces to this size
  std::vector<std::pair<std::string, std::string>> headers;  // added to (or replacing) the answer's
  int delayMs = 0;                                           // wait before answering
  bool drop = false;                                         // break the connection half way through the body
  bool stall = false;  // hold the request until POST /_sandbox/release (see Service)
  // For an upload completion: answer 202 with an operation in this state ("running" until released,
  // "failed" or "cancelled"); empty for the usual completion.
  std::string operation;

  // True when the real handler runs and its answer is the base of the fault's answer.
  bool usesRealAnswer() const { return !code && !body && (bodyBytes || !status); }
};

// A fault as posted to the control endpoint, with the service it applies to ("api" when not named).
struct FaultRequest {
  ServiceId service = ServiceId::Api;
  Fault fault;
};

// Reads the JSON body of POST /_sandbox/faults, member by member through the table in faults.cc. The
// error text says what is wrong with it.
std::expected<FaultRequest, std::string> parseFault(std::string_view body);

// The members a posted fault may have, in the order they are read.
std::vector<std::string_view> faultMembers();

// Faults in the order they were queued. Not thread-safe: the shared state guards it.
class FaultQueue {
 public:
  void push(Fault fault);

  // The first queued fault whose route matches, with one use of its count consumed (it leaves the
  // queue when none are left); nullopt when no fault matches.
  std::optional<Fault> take(std::string_view method, std::string_view path);

  // How many requests the queued faults will still answer.
  std::size_t pending() const;

  void clear() { faults_.clear(); }

 private:
  std::deque<Fault> faults_;
};

}  // namespace kelto::sandbox

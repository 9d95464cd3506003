// The one exchange with the media API: the request URL below the base URL, the protocol headers, the
// answer's size and time limits, the result envelope, and the status and the server's error code judged
// by the calling client's rules. Its first half (`send`) also carries the sign-in subsystem's requests to
// the Corvane platform, which answer without an envelope.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/retry_after.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"

namespace kelto::api {

// One request. The views must stay valid for the call.
struct Call {
  std::string_view method = "GET";
  std::string_view path{};                 // appended to the base URL's path; may carry a query
  std::string_view accessToken{};          // non-empty: sent as the bearer credential
  std::string_view idempotencyKey{};       // non-empty: sent as "Idempotency-Key"
  std::optional<std::string_view> body{};  // JSON text, sent as "application/json"
  bool protocol = true;                    // the media API's protocol header; not sent to Corvane
  bool noStore = false;                    // "Cache-Control: no-store", for the sign-in subsystem
  std::size_t maxBody = platform::kMaxAnswer;
  std::chrono::milliseconds limit{30000};    // the whole exchange, body included
  std::optional<platform::Time> deadline{};  // ends the exchange earlier than `limit` allows
};

// Where an exchange stopped.
enum class Step {
  Address,    // the base URL does not parse
  Request,    // the request could not be built
  Transport,  // no answer: a network failure, a time limit or the run's cancellation
  Body,       // an answer came, but its body broke off or went over the limit
  Envelope,   // the body is not a result envelope (a JSON object, or null)
  Status,     // a status outside 200-299, or an error member whose code the client does not pass on
  Data,       // a successful envelope without data
};

struct Failure {
  Step step = Step::Transport;
  int status = 0;                        // the answer's status, once one arrived
  bool cancelled = false;                // Request, Transport, Body: the run was cancelled
  bool overdue = false;                  // Request, Transport, Body: the call's deadline had passed
  std::optional<RetryAfter> retryAfter;  // Status: the answer's "Retry-After", when it is readable
};

// What a client decides for itself; every other step is the exchange's.
class Rules {
 public:
  virtual ~Rules() = default;
  // The client's error for a failure of the exchange.
  virtual Error failed(const Failure& f) const = 0;
  // The client's record for a server error code on its allowlist; nullopt for any other code, which
  // then counts as a Status failure.
  virtual std::optional<Error> passOn(const Error& server) const = 0;
  // The client's own checks of a whole answer before its envelope is read; an error is returned as it
  // stands. None by default.
  virtual Status screen(const platform::Response& answer) const;
};

// `Rules::passOn` of a client whose allowlist lookup is `serverCode` and whose records are `failure`.
template <class Code>
std::optional<Error> passOnListed(const Error& server, std::optional<Code> (*serverCode)(std::string_view),
                                  Error (*failure)(Code)) {
  const std::optional<Code> code = serverCode(server.code);
  if (!code) return std::nullopt;
  return failure(*code);
}

// A successful answer: 2xx without an error member, with data.
struct Answer {
  int status = 0;
  platform::Headers headers;
  json::Value data;      // as parsed; may be JSON null
  std::string dataText;  // as it stood in the body
};

// The exchanges with one service. `http` and `clock` must outlive it; the clock bounds the calls'
// deadlines and reads "Retry-After" dates.
class Exchange {
 public:
  Exchange(std::string base, platform::HttpClient& http, const platform::Clock& clock);

  // Sends the call and reads the answer's status, headers and body, without judging them. Fails with
  // Address, Request, Transport or Body.
  std::expected<platform::Response, Failure> send(const platform::Context& ctx, const Call& call) const;

  // A media API exchange: send, the client's screen, the envelope (read before the status is looked
  // at), the status and error member, the data. Every failure is the client's error from `rules`.
  Result<Answer> call(const platform::Context& ctx, const Call& call, const Rules& rules) const;

 private:
  std::string base_;
  platform::HttpClient& http_;
  const platform::Clock& clock_;
};

}  // namespace kelto::api

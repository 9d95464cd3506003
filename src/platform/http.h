// The one HTTP layer: HTTPS (and loopback HTTP) requests with the program's network profile.
// TLS verification is always on, against the system's roots or those named by SSL_CERT_FILE /
// SSL_CERT_DIR. Proxies come from the environment. No cookies; redirects are never followed (a 3xx is
// the answer itself). Request and response bodies may stream; body limits hold while reading.
//
// Connections are kept alive for the client's lifetime and reused by every request whose repetition is
// harmless: GET and HEAD, any request carrying an "Idempotency-Key" (the service answers a repeat with
// the first outcome), a request its caller marks `repeatable`, and every request of a client made
// `repeatable` (byte transfers to presigned targets: a part's PUT sends the same bytes to the same
// target). Both libcurl and WinHTTP re-send a request by themselves when a reused connection turns out
// to be dead before the answer began, and neither can tell whether the server had acted on it. So every
// other request (an unkeyed POST, PUT, PATCH or DELETE, such as the sign-in's device and token
// requests, the file-service grant, a revocation at logout, an asset's registration or deletion, a
// download ticket) goes out once, on a fresh connection it leaves to no one: sent twice, it could change
// twice what the user has or pays. (A part's authorization is marked by the file-service client.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/lookup.h"

namespace kelto::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finds a header by name without regard to case; the first one when repeated.
std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name);

// A limit of zero (or less) does not apply.
struct Timeouts {
  std::chrono::milliseconds connect{5000};           // TCP connection set-up
  std::chrono::milliseconds tlsHandshake{5000};      // after connecting
  std::chrono::milliseconds responseHeaders{10000};  // from the request's end to the status line
  std::chrono::milliseconds total{15000};            // the whole exchange; 0 = bounded only by the caller
  std::chrono::milliseconds stall{0};  // no byte moved either way (after set-up), the answer's wait included
};

// The stall limit of byte transfers, which have no whole-exchange or answer limit of their own (their
// callers bound them): a peer that stops mid-body ends the transfer as a time-out after this long.
inline constexpr std::chrono::milliseconds kTransferStall{120000};

// Streams a request body: fills `buf` and returns the number of bytes written, 0 at the end, or
// nullopt to abort the request.
using BodySource = std::function<std::optional<std::size_t>(char* buf, std::size_t size)>;
// Receives response body bytes as they arrive; false aborts the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// The largest answer body a request reads unless it sets another limit: the services answer with small
// JSON records and pages of them, so a body past 1 MiB is a fault of the server's, refused rather than
// held in memory.
inline constexpr std::size_t kMaxAnswer = 1048576;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;   // sent when `source` is empty and the method takes a body
  BodySource source;  // streamed body; `sourceSize` bytes in all
  std::optional<std::uint64_t> sourceSize;
  std::size_t maxBody = kMaxAnswer;  // response bodies above this are refused (only limit+1 bytes held)
  BodySink sink;  // when set, a 2xx answer's body goes here instead of `Response::body`; any other
                  // answer comes back with its status and headers, its body unread
  // The answer's body is not wanted: up to `maxBody` bytes of it are read and dropped (so that the
  // connection can serve again), anything longer is left unread; the exchange succeeds either way.
  bool discardBody = false;
  // The caller vouches that this request may go out twice (it changes nothing the user has or pays,
  // as a part's authorization): it reuses connections as GET does.
  bool repeatable = false;
  Timeouts timeouts;
};

// "Bearer " and the token, for an "Authorization" header: built in one buffer, so no partial copy of the
// token is given back unwiped on the way.
inline std::string bearer(std::string_view token) {
  std::string value;
  value.reserve(7 + token.size());
  value += "Bearer ";
  value += token;
  return value;
}

// Overwrites what may carry a credential, the body and the "Authorization" header, once a request has
// been sent; call it before the request is let go.
inline void wipeCredentials(Request& r) {
  wipe(r.body);
  for (auto& [name, value] : r.headers) {
    if (name == "Authorization") wipe(value);
  }
}

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

enum class HttpFailure {
  InvalidRequest,  // the URL or request could not be built
  Transport,       // DNS, connection, TLS, protocol failures
  Timeout,         // one of the time limits ran out
  Cancelled,       // the run's context was cancelled
  TooLarge,        // the response body went over `maxBody`
  SinkFailed,      // the sink or the body source aborted
};

struct HttpError {
  HttpFailure failure;
  int status = 0;  // the answer's status when its headers had arrived before the failure, else 0
};

// One diagnostic line, without its line end.
using DebugSink = std::function<void(std::string_view line)>;

class HttpClient;

// What a client adds of its own to the caller's requests.
struct ClientProfile {
  // Requests carry only the caller's headers (a presigned target sees nothing of the program's); a
  // proxy's CONNECT still names the program.
  bool bare = false;
  // Every request of this client may go out twice, whatever its method: it reuses connections as GET
  // does. For byte transfers to presigned targets only.
  bool repeatable = false;
  // Receives a line per exchange: method, URL without its query, proxy, status, time, request id, or
  // the transport's reason for a failure. Never a header value but the request id, nor a body. When
  // empty, KELTO_DEBUG in the environment (set, and not "0") sends the lines to standard error.
  DebugSink debug;
  // Runs on the event loop of this other client, which it may outlive: the transfers started on either
  // (start) keep moving while the other's exchanges run, and the two share its connections. Requests
  // keep their own limits and diagnostics. Ignored where transfers run one at a time (Windows).
  const HttpClient* loopOf = nullptr;
};

// "kelto/<version> (<system>; <architecture>)", the "User-Agent" of the program's requests.
std::string userAgent();

class HttpClient {
 public:
  // `lookup` supplies proxy and certificate variables (HTTPS_PROXY, SSL_CERT_FILE, ...) and KELTO_DEBUG.
  explicit HttpClient(Lookup lookup, ClientProfile profile = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its answer. Connections are reused between calls on one client (at
  // most 4 per host for each client on its loop) and closed with the loop's last client, by the requests
  // the header comment names; any other opens a fresh connection and is never re-sent. Returns Cancelled
  // at once when the context already is.
  std::expected<Response, HttpError> send(const Context& ctx, const Request& request);

  // Transfers in flight: requests started here proceed together on the client's one event loop while
  // next() drives it, and while any exchange of a client sharing the loop (ClientProfile::loopOf) runs
  // (libcurl's multi interface, no thread; the Windows layer runs them one at a time, each inside
  // next()). `request`, and all it refers to, must outlive its transfer. Returns the transfer's number;
  // InvalidRequest for a request that cannot be made.
  std::expected<int, HttpError> start(const Context& ctx, const Request& request);
  // Drives the started transfers until one ends: its number and outcome, as send() would give it. A
  // cancelled run ends one of them as Cancelled. nullopt when none was running.
  std::optional<std::pair<int, std::expected<Response, HttpError>>> next(const Context& ctx);
  // Ends every transfer still running, unfinished.
  void abandon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::platform

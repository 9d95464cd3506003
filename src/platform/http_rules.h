// Shared by the HTTP layers of this layer only (never included above it): what a request may carry and
// which hosts and proxies it goes to.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/http.h"

namespace kelto::platform::http {

using platform::equalsIgnoreCase;
using platform::lowerAscii;

// RFC 9110 token: what a method or a header name may be made of.
bool validToken(std::string_view s);

// A header value must not be able to start another header or cut the request short.
bool validValue(std::string_view s);

// Loopback targets never go through a proxy: a proxy could not reach them, and the local sandbox and
// test servers live there. `host` as a URL writes it: a name, an IPv4 address, or an IPv6 address in
// brackets.
bool isLoopback(std::string_view host);

// The proxy for a request to `host` over `scheme` ("http" or "https"): HTTPS_PROXY or HTTP_PROXY (upper
// case first, then lower case), "" when there is none, the host is loopback, or NO_PROXY / no_proxy (a
// comma-separated list of host names, each also matching its subdomains; "*" matches all) names it.
std::string proxyFor(const Lookup& env, std::string_view scheme, std::string_view host);

// The sink a client's diagnostics go to: `given`, or standard error when KELTO_DEBUG is set (and not
// "0"), or none.
DebugSink debugSink(const Lookup& env, DebugSink given);

// A URL as a diagnostic shows it: without its query, fragment or user part (a presigned URL's query is
// its signature).
std::string shownUrl(std::string_view url);

// A proxy setting as a diagnostic shows it: "scheme://host[:port]" without user or password; a setting
// that does not read as a proxy address is not shown at all.
std::string shownProxy(std::string_view proxy);

// One exchange as its diagnostic line tells it.
struct Exchange {
  std::string_view method;
  std::string_view url;    // as requested; shown through shownUrl
  std::string_view proxy;  // the proxy setting used, "" for none; shown through shownProxy
  int status = 0;          // 0: no answer arrived
  std::chrono::milliseconds took{};
  const Headers* headers = nullptr;  // the answer's; only the request id is read
  std::string reason;                // why it failed; empty for a completed exchange
};

// "kelto debug: GET https://host/path via proxy http://p:3128: 200 in 12 ms, request id r1". The
// reason is cut to printable ASCII, and whatever it quotes of the URL, its query, the proxy setting or
// the proxy's user and password is taken out.
std::string debugLine(const Exchange& e);

// The time limits a layer enforces itself, and which of them ended a transfer.
class Expiry {
 public:
  // True when `elapsed` is past `limit` (zero: no limit); the limit is then the one that ran out.
  bool ranOut(std::string_view name, std::chrono::steady_clock::duration elapsed,
              std::chrono::milliseconds limit) {
    if (limit <= std::chrono::milliseconds::zero() || elapsed <= limit) return false;
    name_ = name;
    limit_ = limit;
    return true;
  }
  std::string_view name() const { return name_; }  // empty while none has run out
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::string_view name_;
  std::chrono::milliseconds limit_{};
};

// Why a transfer ended, when the layer itself ended it: an interruption, one of its time limits, an
// answer over `maxBody`, or the caller's reader or body source stopping it. "" when only the transport
// can tell.
std::string ownReason(HttpFailure f, const Expiry& expiry, std::size_t maxBody);

// What a transport noted of one exchange beyond its result, for the diagnostic line.
struct ExchangeNotes {
  std::string_view proxy;            // the proxy setting used, "" for none
  const Headers* headers = nullptr;  // a failed exchange's answer headers, when they had arrived
  std::string_view reason;           // the transport's own reason for a failure, "" when it has none
};

// Writes the exchange's line to `sink`, when there is one. A failure the transport noted no reason for
// never went out: the line then tells why from the failure's kind.
void reportExchange(const DebugSink& sink, const Request& request,
                    const std::expected<Response, HttpError>& result,
                    std::chrono::steady_clock::time_point start, const ExchangeNotes& notes);

}  // namespace kelto::platform::http

// The HTTP layer on libcurl's multi interface. One easy handle per client keeps its connections alive
// between requests; each request runs in a loop that polls the run's wake-up descriptor next to curl's
// sockets, so a cancellation or an overdue phase ends it within one poll slice (at most 50 ms).
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <string>

#include "platform/curl_library.h"
#include "platform/http.h"
#include "platform/http_rules.h"

namespace kelto::platform {

namespace {

using http::isLoopback;
using http::validToken;
using http::validValue;
using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool curlReady() {
  return curl::library().loaded;
}

struct EasyFree {
  void operator()(CURL* h) const { curl::library().easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { curl::library().multi_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl::library().slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl::library().url_cleanup(u); }
};
struct TextFree {
  void operator()(char* s) const { curl::library().free(s); }
};
using List = std::unique_ptr<curl_slist, ListFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;
using Text = std::unique_ptr<char, TextFree>;

// What the callbacks of one request share with the request loop.
struct Transfer {
  explicit Transfer(const Request& r) : request(r) {}
  const Request& request;
  Response response;
  std::optional<HttpFailure> failure;  // why a callback stopped the transfer
  std::size_t received = 0;            // response body bytes accepted so far
  std::uint64_t supplied = 0;          // request body bytes taken from `source`
  bool sourceEnded = false;
  bool ready = false;                             // connection (and TLS) set up; the request goes out now
  bool inHeaders = false;                         // between a status line and the blank line after it
  bool finalStatus = false;                       // a non-1xx status line arrived
  bool bodyLeft = false;                          // a sink's answer was not 2xx: its body was left unread
  std::optional<Clock::time_point> connectedAt;   // the TCP connection stood
  std::optional<Clock::time_point> sentAt;        // the request, body included, was handed to the socket
  curl_off_t moved = -1;                          // bytes sent and received so far, headers included
  Clock::time_point movedAt;                      // when `moved` last grew
  http::Expiry expiry;                            // the layer's own time limits
  std::array<char, CURL_ERROR_SIZE> curlError{};  // libcurl's own words for a failure
  std::string reason;                             // the failure, for the diagnostics
};

// Callbacks run inside libcurl: nothing may be thrown through it.

int onReady(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->ready = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  try {
    const std::string_view raw(data, len);
    const std::string_view line = trim(raw);
    if (raw.starts_with("HTTP/")) {
      // A new status line (interim or final) starts a new header block.
      t.response.headers.clear();
      t.inHeaders = true;
      int status = 0;
      if (const auto sp = raw.find(' '); sp != raw.npos && raw.size() >= sp + 4) {
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          if (raw[i] < '0' || raw[i] > '9') {
            status = 0;
            break;
          }
          status = status * 10 + (raw[i] - '0');
        }
      }
      t.response.status = status;
      if (status >= 200) t.finalStatus = true;
      return len;
    }
    // Anything after the blank line (chunked trailers) is not part of the response headers.
    if (!t.inHeaders) return len;
    if (line.empty()) {
      t.inHeaders = false;
      return len;
    }
    if ((raw.front() == ' ' || raw.front() == '\t') && !t.response.headers.empty()) {
      auto& value = t.response.headers.back().second;  // obsolete line folding
      value += ' ';
      value += line;
      return len;
    }
    const auto colon = line.find(':');
    if (colon == line.npos) return len;
    t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
    return len;
  } catch (...) {
    t.failure = HttpFailure::Transport;
    return 0;
  }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Refuse before storing: at most maxBody bytes are ever held. An unwanted answer that long is left
  // unread instead.
  if (len > t.request.maxBody - t.received) {
    if (t.request.discardBody) {
      t.bodyLeft = true;
    } else {
      t.failure = HttpFailure::TooLarge;
    }
    return 0;
  }
  // A sink is for the body of a successful answer only; any other answer ends here with its status and
  // headers, and its body unread.
  if (t.request.sink && (t.response.status < 200 || t.response.status > 299)) {
    t.bodyLeft = true;
    return 0;
  }
  if (t.request.discardBody) {
    t.received += len;
    return len;
  }
  try {
    if (t.request.sink) {
      if (!t.request.sink(std::string_view(data, len))) {
        t.failure = HttpFailure::SinkFailed;
        return 0;
      }
    } else {
      t.response.body.append(data, len);
    }
  } catch (...) {
    t.failure = t.request.sink ? HttpFailure::SinkFailed : HttpFailure::Transport;
    return 0;
  }
  t.received += len;
  return len;
}

std::size_t onRead(char* buf, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  try {
    const auto got = t.request.source(buf, room);
    const auto& total = t.request.sourceSize;
    // A source that gives more than it announced, or ends early, would send a body other than the
    // one described in the headers.
    const bool bad =
        !got || *got > room || (total && (*got > *total - t.supplied || (*got == 0 && t.supplied != *total)));
    if (bad) {
      t.failure = HttpFailure::SinkFailed;
      return CURL_READFUNC_ABORT;
    }
    t.supplied += *got;
    if (*got == 0) t.sourceEnded = true;
    return *got;
  } catch (...) {
    t.failure = HttpFailure::SinkFailed;
    return CURL_READFUNC_ABORT;
  }
}

std::unexpected<HttpError> fail(HttpFailure f) {
  return std::unexpected(HttpError{f});
}

HttpFailure fromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return HttpFailure::InvalidRequest;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::TooLarge;
    default:
      return HttpFailure::Transport;
  }
}

// A limit of zero or less means "no limit of this kind".
long clampLong(std::chrono::milliseconds d) {
  return static_cast<long>(
      std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, std::numeric_limits<long>::max()));
}

// Holds a request's easy handle in the multi handle; removing it ends the transfer (an unfinished
// connection is closed, a finished one goes back to the pool).
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl::library().multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Attached() {
    if (ok_) curl::library().multi_remove_handle(multi_, easy_);
    curl::library().easy_reset(easy_);  // drop the pointers into this request's state
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

// The target of a request: the URL as libcurl takes it, and the scheme and host the proxy rule needs.
struct Target {
  Url url;
  std::string scheme;  // lower case: "http" or "https"
  std::string host;
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart which) {
  char* part = nullptr;
  if (curl::library().url_get(url, which, &part, 0) != CURLUE_OK) return std::nullopt;
  return std::string(Text(part).get());
}

// Parses the URL ourselves to refuse anything but http(s) and to see the host for the proxy rule. Dot
// segments are kept: presigned URLs must be sent exactly as given.
std::expected<Target, HttpFailure> parseTarget(const std::string& text) {
  Target t{Url(curl::library().url()), {}, {}};
  if (!t.url) return std::unexpected(HttpFailure::Transport);
  if (curl::library().url_set(t.url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::unexpected(HttpFailure::InvalidRequest);
  }
  auto scheme = urlPart(t.url.get(), CURLUPART_SCHEME);
  auto host = urlPart(t.url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::unexpected(HttpFailure::InvalidRequest);
  *scheme = http::lowerAscii(*scheme);
  if ((*scheme != "http" && *scheme != "https") || host->empty()) {
    return std::unexpected(HttpFailure::InvalidRequest);
  }
  t.scheme = std::move(*scheme);
  t.host = std::move(*host);
  return t;
}

// The header lines of a request: the caller's, the program's "User-Agent" unless `bare`, and blanks
// that keep libcurl's own defaults out.
std::expected<List, HttpFailure> headerList(const Headers& headers, bool bare) {
  List list;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl::library().slist_append(list.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    if (!list) list.reset(next);
  };
  for (const auto& [name, value] : headers) {
    if (!validToken(name) || !validValue(value)) return std::unexpected(HttpFailure::InvalidRequest);
    // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would remove it).
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!bare && !findHeader(headers, "User-Agent")) add("User-Agent: " + userAgent());
  // Only the caller's headers go out: no 100-continue round trip, and none of libcurl's defaults.
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (!findHeader(headers, name)) add(std::string(name) + ":");
  }
  return list;
}

// Sets options on one easy handle and remembers whether libcurl refused any of them.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    ok_ = ok_ && curl::library().easy_setopt(h_, option, value) == CURLE_OK;
  }
  bool ok() const { return ok_; }

 private:
  CURL* h_;
  bool ok_ = true;
};

void setConnection(Options& set, const Request& request, bool repeatable, CURLU* url, curl_slist* headers) {
  set(CURLOPT_CURLU, url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_MAXCONNECTS, 4L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);  // bodies arrive as sent; digests are checked over them
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, headers);

  // libcurl re-sends a request by itself when a reused connection turns out to be dead before any
  // answer byte arrived (and, on HTTP/2, when the server refuses the stream). That is harmless for GET
  // and HEAD, for a request carrying an idempotency key or marked repeatable, and for a repeatable
  // client's; any other request must go out once: it opens a fresh HTTP/1.1 connection, on which
  // libcurl never retries.
  // (A streamed body that had partly gone out cannot be sent again: libcurl then fails the exchange,
  // and the caller retries it as the transport failure it is.)
  const bool safeMethod = request.method == "GET" || request.method == "HEAD";
  const bool keyed = findHeader(request.headers, "Idempotency-Key").has_value();
  if (!safeMethod && !keyed && !repeatable && !request.repeatable) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
}

// TLS: always verified, against the roots the environment names or else the system's.
void setTls(Options& set, const Lookup& env) {
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const std::string file = env("SSL_CERT_FILE"); !file.empty()) {
    set(CURLOPT_CAINFO, file.c_str());
    set(CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (const std::string dir = env("SSL_CERT_DIR"); !dir.empty()) {
    set(CURLOPT_CAPATH, dir.c_str());
    set(CURLOPT_PROXY_CAPATH, dir.c_str());
  }
}

// Proxy: read here through `env`, never by libcurl from the process environment, which an empty
// CURLOPT_PROXY and an explicit CURLOPT_NOPROXY both rule out.
// Returns the proxy setting for the diagnostics: the one the request goes through, if any.
std::string setProxy(Options& set, const Lookup& env, const Target& target) {
  std::string proxy;
  if (!isLoopback(target.host)) {
    const bool tls = target.scheme == "https";
    proxy = env(tls ? "HTTPS_PROXY" : "HTTP_PROXY");
    if (proxy.empty()) proxy = env(tls ? "https_proxy" : "http_proxy");
  }
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, noProxy.c_str());
  return proxy.empty() ? std::string() : http::proxyFor(env, target.scheme, target.host);
}

// libcurl's own time limits: a backstop behind the phases that `perform` watches. Its low-speed limit
// (under one byte a second, either way, for a whole second longer than the stall limit) also ends a
// peer that trickles.
void setLimits(Options& set, const Timeouts& limits) {
  if (limits.connect.count() > 0 && limits.tlsHandshake.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, clampLong(limits.connect + limits.tlsHandshake));
  }
  if (limits.total.count() > 0) set(CURLOPT_TIMEOUT_MS, clampLong(limits.total));
  if (limits.stall.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, clampLong(limits.stall) / 1000 + 2);
  }
}

void setCallbacks(Options& set, Transfer& t) {
  set(CURLOPT_ERRORBUFFER, t.curlError.data());
  set(CURLOPT_PREREQFUNCTION, &onReady);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
}

// The method and the request body; returns the body's size when it is known, so that the wait for the
// answer can start once it is all sent.
std::optional<std::uint64_t> setMethodAndBody(Options& set, const Request& request, Transfer& t) {
  const std::string_view method = request.method;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return 0;
  }
  if (request.source) {
    const curl_off_t size = request.sourceSize ? static_cast<curl_off_t>(*request.sourceSize) : -1;
    set(CURLOPT_READFUNCTION, &onRead);
    set(CURLOPT_READDATA, static_cast<void*>(&t));
    if (method == "POST") {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, size);
      if (method != "PUT") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return request.sourceSize;
  }
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.c_str());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    return request.body.size();
  }
  set(CURLOPT_HTTPGET, 1L);
  if (method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  return 0;
}

// Whether no byte has moved either way for longer than `limit`, once the connection is set up.
bool stalled(CURL* h, Transfer& t, Clock::time_point now, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return false;
  curl_off_t sent = 0;
  curl_off_t body = 0;
  long headers = 0;
  curl::library().easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl::library().easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl::library().easy_getinfo(h, CURLINFO_HEADER_SIZE, &headers);
  const curl_off_t moved = sent + body + headers;
  if (moved != t.moved) {
    t.moved = moved;
    t.movedAt = now;
    return false;
  }
  return t.expiry.ranOut("stall", now - t.movedAt, limit);
}

// Whether the phase the transfer is in has outlived its limit. Connection set-up: TCP first, then TLS
// (or a proxy tunnel) from the moment the socket connected; then the stall limit, and once the whole
// request is out, the wait for the status line.
bool phaseOverdue(CURL* h, Transfer& t, Clock::time_point now, Clock::duration elapsed,
                  const Timeouts& limits, const std::optional<std::uint64_t>& bodySize) {
  if (!t.ready) {
    // libcurl 7.88 records the connect time only once TLS is up too, but it knows the peer's port as
    // soon as the TCP connection stands.
    if (!t.connectedAt) {
      curl_off_t connectedUs = 0;
      long peerPort = 0;
      curl::library().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectedUs);
      curl::library().easy_getinfo(h, CURLINFO_PRIMARY_PORT, &peerPort);
      if (connectedUs > 0 || peerPort > 0) t.connectedAt = now;
    }
    if (!t.connectedAt) return t.expiry.ranOut("connect", elapsed, limits.connect);
    return t.expiry.ranOut("TLS handshake (or proxy tunnel)", now - *t.connectedAt, limits.tlsHandshake);
  }
  if (stalled(h, t, now, limits.stall)) return true;
  if (t.finalStatus) return false;
  if (!t.sentAt) {
    curl_off_t uploaded = 0;
    curl::library().easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    const bool sent =
        bodySize ? static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0)) >= *bodySize : t.sourceEnded;
    if (sent) t.sentAt = now;
  }
  return t.sentAt && t.expiry.ranOut("response headers", now - *t.sentAt, limits.responseHeaders);
}

// The transport's own account of a failure: libcurl's message, and what it knows of TLS verification,
// the proxy's answer to CONNECT and the system's error. Filled before the handle is let go.
std::string transportReason(CURL* h, const Transfer& t, CURLcode code) {
  std::string reason(t.curlError.data(), ::strnlen(t.curlError.data(), t.curlError.size()));
  if (reason.empty()) reason = "libcurl error " + std::to_string(static_cast<int>(code));
  long verify = 0;
  if (curl::library().easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != 0) {
    reason += "; certificate verification result " + std::to_string(verify);
  }
  long connectCode = 0;
  if (curl::library().easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
      connectCode != 0 && connectCode != 200) {
    reason += "; the proxy answered CONNECT with " + std::to_string(connectCode);
  }
  long osError = 0;
  if (curl::library().easy_getinfo(h, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
    reason +=
        "; system error " + std::to_string(osError) + " (" + std::strerror(static_cast<int>(osError)) + ")";
  }
  return reason;
}

std::string failureReason(CURL* h, const Transfer& t, HttpFailure f, std::optional<CURLcode> code) {
  std::string own = http::ownReason(f, t.expiry, t.request.maxBody);
  if (!own.empty()) return own;
  return code ? transportReason(h, t, *code) : std::string("the transfer could not be set up");
}

// Runs the transfer on the multi handle until it ends, the run is cancelled or a phase is overdue. A
// failure after the status line arrived keeps the status, so callers can tell a broken body from a
// request that never got an answer.
// What a finished transfer came to: libcurl's result read with what the callbacks saw.
std::expected<Response, HttpError> concluded(const Context& ctx, CURL* h, Transfer& t, CURLcode result) {
  const auto failed = [&t, h, result](HttpFailure f) {
    t.reason = failureReason(h, t, f, result);
    return std::unexpected(HttpError{f, t.finalStatus ? t.response.status : 0});
  };
  if (result != CURLE_OK && !t.bodyLeft) {
    if (ctx.cancelled()) return failed(HttpFailure::Cancelled);
    return failed(t.failure.value_or(fromCurl(result)));
  }
  long status = 0;
  if (curl::library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
    t.response.status = static_cast<int>(status);
  }
  return std::move(t.response);
}

// Completions of the client's other transfers that a loop came across: the handle and libcurl's result.
using Others = std::function<void(CURL* h, CURLcode result)>;

std::expected<Response, HttpError> perform(const Context& ctx, CURLM* multi, CURL* h, Transfer& t,
                                           const std::optional<std::uint64_t>& bodySize,
                                           const Others& others) {
  std::optional<CURLcode> result;
  const auto failed = [&t, h, &result](HttpFailure f) {
    t.reason = failureReason(h, t, f, result);
    return std::unexpected(HttpError{f, t.finalStatus ? t.response.status : 0});
  };
  const Timeouts& limits = t.request.timeouts;
  const auto start = Clock::now();
  Attached attached(multi, h);
  if (!attached.ok()) return failed(HttpFailure::Transport);

  const int wake = ctx.wakeFd();
  curl_waitfd extra{};
  extra.fd = wake;
  extra.events = CURL_WAIT_POLLIN;

  for (;;) {
    if (ctx.cancelled()) return failed(HttpFailure::Cancelled);
    int running = 0;
    if (curl::library().multi_perform(multi, &running) != CURLM_OK) return failed(HttpFailure::Transport);
    int queued = 0;
    while (CURLMsg* msg = curl::library().multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->easy_handle == h) {
        result = msg->data.result;
      } else if (others) {
        others(msg->easy_handle, msg->data.result);
      }
    }
    if (result) break;

    const auto now = Clock::now();
    const auto elapsed = now - start;
    if (t.expiry.ranOut("whole exchange", elapsed, limits.total) ||
        phaseOverdue(h, t, now, elapsed, limits, bodySize)) {
      return failed(HttpFailure::Timeout);
    }
    if (curl::library().multi_poll(multi, wake >= 0 ? &extra : nullptr, wake >= 0 ? 1U : 0U, 50, nullptr) !=
        CURLM_OK) {
      return failed(HttpFailure::Transport);
    }
  }

  return concluded(ctx, h, t, *result);
}

// What a request's easy handle refers to while it runs.
struct Prepared {
  std::optional<Target> target;
  List headers;
  List connectHeaders;
  std::optional<std::uint64_t> bodySize;
  std::string proxy;
};

// One of the transfers in flight (HttpClient::start): its own handle, and all the handle points to.
struct Running {
  explicit Running(const Request& r) : t(r) {}
  std::unique_ptr<CURL, EasyFree> easy;
  Transfer t;
  Prepared prepared;
  Clock::time_point start = Clock::now();
  std::optional<CURLcode> result;
  std::unique_ptr<Attached> attached;  // last: leaves the multi handle before the rest goes
};

}  // namespace

struct HttpClient::Impl {
  Lookup lookup;
  bool bare = false;
  bool repeatable = false;
  DebugSink debug;
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;
  std::map<int, std::unique_ptr<Running>> running;  // the transfers in flight, by number
  int serial = 0;

  std::string env(std::string_view name) const { return lookup ? lookup(name) : std::string(); }
  std::expected<Response, HttpError> send(const Context& ctx, const Request& request);
  std::expected<Response, HttpError> exchange(const Context& ctx, const Request& request, Transfer& t,
                                              std::string& proxy);
  // Sets up `h` for the request; what it points to stays in `out`.
  std::expected<void, HttpError> prepare(const Request& request, CURL* h, Transfer& t, Prepared& out);
  // Notes a transfer in flight that some loop saw finish.
  void finished(CURL* h, CURLcode result);
  std::optional<std::pair<int, std::expected<Response, HttpError>>> next(const Context& ctx);
};

HttpClient::HttpClient(Lookup lookup, ClientProfile profile) : impl_(std::make_unique<Impl>()) {
  impl_->debug = http::debugSink(lookup, std::move(profile.debug));
  impl_->lookup = std::move(lookup);
  impl_->bare = profile.bare;
  impl_->repeatable = profile.repeatable;
  if (!curlReady()) return;
  impl_->multi.reset(curl::library().multi_init());
  impl_->easy.reset(curl::library().easy_init());
  if (impl_->multi) {
    curl::library().multi_setopt(impl_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
    curl::library().multi_setopt(impl_->multi.get(), CURLMOPT_MAXCONNECTS, 4L);
  }
}

HttpClient::~HttpClient() = default;

std::expected<Response, HttpError> HttpClient::send(const Context& ctx, const Request& request) {
  try {
    return impl_->send(ctx, request);
  } catch (...) {
    return fail(HttpFailure::Transport);
  }
}

std::expected<Response, HttpError> HttpClient::Impl::send(const Context& ctx, const Request& request) {
  const auto start = Clock::now();
  Transfer t(request);
  std::string proxy;
  auto result = exchange(ctx, request, t, proxy);
  http::reportExchange(debug, request, result, start,
                       {.proxy = proxy,
                        .headers = !result && result.error().status != 0 ? &t.response.headers : nullptr,
                        .reason = t.reason});
  return result;
}

std::expected<void, HttpError> HttpClient::Impl::prepare(const Request& request, CURL* h, Transfer& t,
                                                         Prepared& out) {
  auto target = parseTarget(request.url);
  if (!target) return fail(target.error());
  if (!validToken(request.method)) return fail(HttpFailure::InvalidRequest);
  auto headers = headerList(request.headers, bare);
  if (!headers) return fail(headers.error());
  if (request.sourceSize &&
      *request.sourceSize > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    return fail(HttpFailure::InvalidRequest);
  }
  out.target = std::move(*target);
  out.headers = std::move(*headers);

  curl::library().easy_reset(h);
  const Lookup environment = [this](std::string_view name) { return env(name); };
  Options set(h);
  setConnection(set, request, repeatable, out.target->url.get(), out.headers.get());
  setTls(set, environment);
  out.proxy = setProxy(set, environment, *out.target);
  // A tunnel's CONNECT names the program, whatever the request itself carries: some proxies refuse
  // one without it.
  if (!out.proxy.empty() && out.target->scheme == "https") {
    auto list = headerList({}, false);
    if (!list) return fail(list.error());
    out.connectHeaders = std::move(*list);
    set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    set(CURLOPT_PROXYHEADER, out.connectHeaders.get());
  }
  setLimits(set, request.timeouts);
  setCallbacks(set, t);
  out.bodySize = setMethodAndBody(set, request, t);
  if (!set.ok()) return fail(HttpFailure::InvalidRequest);
  return {};
}

std::expected<Response, HttpError> HttpClient::Impl::exchange(const Context& ctx, const Request& request,
                                                              Transfer& t, std::string& proxy) {
  if (!multi || !easy) return fail(HttpFailure::Transport);
  if (ctx.cancelled()) return fail(HttpFailure::Cancelled);
  Prepared prepared;
  if (auto ready = prepare(request, easy.get(), t, prepared); !ready) return std::unexpected(ready.error());
  proxy = prepared.proxy;
  return perform(ctx, multi.get(), easy.get(), t, prepared.bodySize,
                 [this](CURL* h, CURLcode result) { finished(h, result); });
}

void HttpClient::Impl::finished(CURL* h, CURLcode result) {
  for (auto& [n, r] : running) {
    if (r->easy.get() == h) r->result = result;
  }
}

std::expected<int, HttpError> HttpClient::start(const Context& ctx, const Request& request) {
  try {
    if (!impl_->multi) return fail(HttpFailure::Transport);
    if (ctx.cancelled()) return fail(HttpFailure::Cancelled);
    auto r = std::make_unique<Running>(request);
    r->easy.reset(curl::library().easy_init());
    if (!r->easy) return fail(HttpFailure::Transport);
    if (auto ready = impl_->prepare(request, r->easy.get(), r->t, r->prepared); !ready) {
      return std::unexpected(ready.error());
    }
    r->attached = std::make_unique<Attached>(impl_->multi.get(), r->easy.get());
    if (!r->attached->ok()) return fail(HttpFailure::Transport);
    const int n = ++impl_->serial;
    impl_->running.emplace(n, std::move(r));
    return n;
  } catch (...) {
    return fail(HttpFailure::Transport);
  }
}

std::optional<std::pair<int, std::expected<Response, HttpError>>> HttpClient::next(const Context& ctx) {
  try {
    return impl_->next(ctx);
  } catch (...) {
    abandon();
    return std::pair{0, std::expected<Response, HttpError>(fail(HttpFailure::Transport))};
  }
}

void HttpClient::abandon() {
  impl_->running.clear();
}

std::optional<std::pair<int, std::expected<Response, HttpError>>> HttpClient::Impl::next(const Context& ctx) {
  using Outcome = std::pair<int, std::expected<Response, HttpError>>;
  if (running.empty()) return std::nullopt;
  const auto end = [this](std::map<int, std::unique_ptr<Running>>::iterator it,
                          std::expected<Response, HttpError> result) {
    Running& r = *it->second;
    http::reportExchange(debug, r.t.request, result, r.start,
                         {.proxy = r.prepared.proxy,
                          .headers = !result && result.error().status != 0 ? &r.t.response.headers : nullptr,
                          .reason = r.t.reason});
    Outcome out{it->first, std::move(result)};
    running.erase(it);
    return out;
  };
  const auto failed = [](Running& r, HttpFailure f) {
    r.t.reason = failureReason(r.easy.get(), r.t, f, r.result);
    return std::expected<Response, HttpError>(
        std::unexpected(HttpError{f, r.t.finalStatus ? r.t.response.status : 0}));
  };
  const int wake = ctx.wakeFd();
  curl_waitfd extra{};
  extra.fd = wake;
  extra.events = CURL_WAIT_POLLIN;
  for (;;) {
    if (ctx.cancelled())
      return end(running.begin(), failed(*running.begin()->second, HttpFailure::Cancelled));
    int active = 0;
    if (curl::library().multi_perform(multi.get(), &active) != CURLM_OK) {
      return end(running.begin(), failed(*running.begin()->second, HttpFailure::Transport));
    }
    int queued = 0;
    while (CURLMsg* msg = curl::library().multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) finished(msg->easy_handle, msg->data.result);
    }
    const auto now = Clock::now();
    for (auto it = running.begin(); it != running.end(); ++it) {
      Running& r = *it->second;
      if (r.result) return end(it, concluded(ctx, r.easy.get(), r.t, *r.result));
      const auto elapsed = now - r.start;
      const Timeouts& limits = r.t.request.timeouts;
      if (r.t.expiry.ranOut("whole exchange", elapsed, limits.total) ||
          phaseOverdue(r.easy.get(), r.t, now, elapsed, limits, r.prepared.bodySize)) {
        return end(it, failed(r, HttpFailure::Timeout));
      }
    }
    if (curl::library().multi_poll(multi.get(), wake >= 0 ? &extra : nullptr, wake >= 0 ? 1U : 0U, 50,
                                   nullptr) != CURLM_OK) {
      return end(running.begin(), failed(*running.begin()->second, HttpFailure::Transport));
    }
  }
}

}  // namespace kelto::platform

// The HTTP layer on WinHTTP in asynchronous mode. WinHTTP's callbacks run on its own threads and only
// record what happened and set an event; everything else runs on the caller's thread, which waits on
// that event next to the run's cancellation event in slices of at most 50 ms, so a cancellation or an
// overdue phase ends a request promptly. Closing the request handle ends a transfer; what the callbacks
// touch (the event, buffers WinHTTP may still fill) lives until WinHTTP reports the handle closed.
// windows.h first: the system's other headers build on its types.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http.h"
#include "platform/http_rules.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kChunk = 64 * 1024;

std::unexpected<HttpError> fail(HttpFailure f) {
  return std::unexpected(HttpError{f});
}

// A limit of zero or less means "no limit of this kind".
int clampInt(std::chrono::milliseconds d) {
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, std::numeric_limits<int>::max()));
}

HttpFailure fromError(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // a receive timeout, as some WinHTTP versions report it
      return HttpFailure::Timeout;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_INVALID_PARAMETER:
      return HttpFailure::InvalidRequest;
    default:
      return HttpFailure::Transport;
  }
}

// Header text goes out byte for byte: each byte becomes the UTF-16 unit of the same value, which WinHTTP
// turns back into that byte.
std::wstring widenBytes(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (const char c : s) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

std::string narrowBytes(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (const wchar_t c : s) out += static_cast<char>(c <= 0xff ? c : '?');
  return out;
}

struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// What the callbacks of one request share with the request loop. At most one operation is outstanding
// at a time, so one slot holds its outcome.
struct Shared {
  enum class Done { None, Sent, Written, Headers, Available, Read, Failed };

  Shared() : event(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  windows::Handle event;               // set at every notification
  std::atomic<bool> connected{false};  // the TCP connection (to the server or the proxy) stands
  std::atomic<bool> ready{false};      // connection and TLS set up; the request goes out now
  std::mutex mutex;
  Done done = Done::None;  // guarded by `mutex`, as the two below
  DWORD bytes = 0;
  DWORD error = 0;
  // Buffers WinHTTP reads from or writes into while an operation is outstanding.
  std::string body;
  std::vector<char> buffer = std::vector<char>(kChunk);
};

void finish(Shared& s, Shared::Done done, DWORD bytes, DWORD error) {
  {
    std::lock_guard lock(s.mutex);
    s.done = done;
    s.bytes = bytes;
    s.error = error;
  }
  ::SetEvent(s.event.get());
}

// Runs on WinHTTP's threads: records and wakes, nothing more, and never throws.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* holder = reinterpret_cast<std::shared_ptr<Shared>*>(context);
  Shared& s = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      s.connected = true;
      ::SetEvent(s.event.get());
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      s.connected = true;
      s.ready = true;
      ::SetEvent(s.event.get());
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      s.connected = true;
      s.ready = true;
      finish(s, Shared::Done::Sent, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      finish(s, Shared::Done::Written, info ? *static_cast<DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      finish(s, Shared::Done::Headers, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      finish(s, Shared::Done::Available, info ? *static_cast<DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      finish(s, Shared::Done::Read, length, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      finish(s, Shared::Done::Failed, 0, info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last notification of the request handle: nothing touches the shared state after it.
      delete holder;
      break;
    default:
      break;
  }
}

// A session: its own pool of connections, and the proxy every request of it goes through (none when
// empty). Unsafe requests get one of their own, so they never go out on a connection that an earlier
// request left open. The proxy belongs to the session rather than the request: Wine ignores a
// request's own. `agent` is the "User-Agent" of its requests (and of a proxy's CONNECT); none when
// empty.
Internet openSession(const std::wstring& agent, const std::optional<std::wstring>& proxy) {
  const wchar_t* const name = agent.empty() ? nullptr : agent.c_str();
  Internet session(proxy ? ::WinHttpOpen(name, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->c_str(),
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                         : ::WinHttpOpen(name, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return session;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems before TLS 1.3 refuse the flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  DWORD perServer = 4;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &perServer, sizeof perServer);
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &perServer, sizeof perServer);
  if (::WinHttpSetStatusCallback(session.get(), onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    session.reset();
  }
  return session;
}

// The target of a request, as WinHTTP takes it.
struct Target {
  bool tls = false;
  std::wstring host;  // without the brackets of an IPv6 address
  std::string hostText;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, exactly as given
};

// "http[s]://host[:port][/path][?query][#fragment]". Read here rather than by WinHttpCrackUrl, which
// under Wine loses the host of a bracketed IPv6 address.
std::expected<Target, HttpFailure> parseTarget(const std::string& url) {
  const auto invalid = std::unexpected(HttpFailure::InvalidRequest);
  // Only printable ASCII: anything else would be escaped or refused in a way the caller did not choose.
  if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) { return c <= ' ' || c > '~'; })) {
    return invalid;
  }
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return invalid;
  const std::string scheme = http::lowerAscii(std::string_view(url).substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return invalid;
  Target t;
  t.tls = scheme == "https";
  const std::size_t hostStart = schemeEnd + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  std::string_view authority = std::string_view(url).substr(hostStart, authorityEnd - hostStart);
  // Credentials in the URL are never sent.
  if (authority.find('@') != std::string_view::npos) return invalid;
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return invalid;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid;
  unsigned number = t.tls ? 443 : 80;
  if (!port.empty()) {
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (err != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
      return invalid;
  }
  t.port = static_cast<INTERNET_PORT>(number);
  t.host = widenBytes(host);
  // Appended piece by piece: GCC 12 at -O3 takes a prefix joined to a std::string with "+" for an
  // overlapping copy (-Werror=restrict, a false alarm).
  const bool bracketed = host.find(':') != std::string_view::npos;
  if (bracketed) t.hostText += '[';
  t.hostText += host;
  if (bracketed) t.hostText += ']';
  // The fragment belongs to the client, never to the request.
  std::string_view path = std::string_view(url).substr(authorityEnd);
  path = path.substr(0, path.find('#'));
  if (!path.starts_with('/')) t.path = L"/";
  t.path += widenBytes(path);
  return t;
}

// A proxy as the environment gives it, "[http://]host[:port][/]", in WinHTTP's form "host:port".
std::expected<std::wstring, HttpFailure> proxyName(std::string_view proxy) {
  if (proxy.starts_with("http://") || proxy.starts_with("HTTP://")) proxy.remove_prefix(7);
  while (proxy.ends_with('/')) proxy.remove_suffix(1);
  // Other schemes (a TLS or SOCKS proxy) and credentials in the address are beyond WinHTTP's proxies.
  if (proxy.empty() || proxy.find_first_of("/@?#") != std::string_view::npos ||
      proxy.find("://") != std::string_view::npos ||
      std::any_of(proxy.begin(), proxy.end(), [](char c) { return c <= ' ' || c > '~'; })) {
    return std::unexpected(HttpFailure::InvalidRequest);
  }
  return widenBytes(proxy);
}

std::expected<std::wstring, HttpFailure> headerBlock(const Headers& headers) {
  std::wstring block;
  for (const auto& [name, value] : headers) {
    if (!http::validToken(name) || !http::validValue(value))
      return std::unexpected(HttpFailure::InvalidRequest);
    block += widenBytes(name) + L": " + widenBytes(value) + L"\r\n";
  }
  return block;
}

// "Name: value" lines after the status line; an obsolete folded line continues the previous value.
Headers parseHeaders(std::string_view raw) {
  Headers out;
  bool first = true;
  while (!raw.empty()) {
    const std::size_t end = raw.find("\r\n");
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 2);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) continue;
    const auto trimmed = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().second += ' ';
      out.back().second += trimmed(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(trimmed(line.substr(0, colon))),
                     std::string(trimmed(line.substr(colon + 1))));
  }
  return out;
}

// The body's length as the answer announces it, when it does.
std::optional<std::uint64_t> announcedLength(const Headers& headers) {
  const auto value = findHeader(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, err] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (err != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// One request from start to end on the caller's thread.
class Transfer {
 public:
  Transfer(const Context& ctx, const Request& request) : ctx_(ctx), request_(request), start_(Clock::now()) {}

  ~Transfer() {
    // The request handle first: its closing notification frees the shared state once WinHTTP is done.
    request_handle_.reset();
    connection_.reset();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::expected<Response, HttpError> run(HINTERNET session, const Target& target, const std::wstring& headers,
                                         bool fresh);
  // Why the transfer failed, for the diagnostics; the answer's headers when they had arrived.
  std::string reason(HttpFailure f) const;
  const Headers* headers() const { return finalStatus_ ? &response_.headers : nullptr; }

 private:
  std::unexpected<HttpError> failed(HttpFailure f) const {
    return std::unexpected(HttpError{f, finalStatus_ ? response_.status : 0});
  }
  std::unexpected<HttpError> failedWith(DWORD err) {
    error_ = err;
    if (ctx_.cancelled()) return failed(HttpFailure::Cancelled);
    return failed(fromError(err));
  }
  bool open(HINTERNET session, const Target& target);
  bool configure(const std::wstring& headerLines, bool fresh);
  // Waits for the outstanding operation's outcome, watching the run and the time limits.
  std::expected<Shared::Done, HttpError> await();
  bool phaseOverdue(Clock::time_point now);
  std::expected<void, HttpError> sendBody();
  std::expected<void, HttpError> readHeaders();
  std::expected<void, HttpError> readBody();

  const Context& ctx_;
  const Request& request_;
  const Clock::time_point start_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Internet connection_;
  Internet request_handle_;
  Response response_;
  bool finalStatus_ = false;
  std::optional<Clock::time_point> connectedAt_;
  std::optional<Clock::time_point> sentAt_;
  std::optional<Clock::time_point> movedAt_;  // bytes last moved either way, once set up
  std::size_t received_ = 0;
  DWORD error_ = 0;      // WinHTTP's error for the failure, if it gave one
  http::Expiry expiry_;  // the layer's own time limits
};

bool Transfer::open(HINTERNET session, const Target& target) {
  if (!shared_->event) return false;
  connection_.reset(::WinHttpConnect(session, target.host.c_str(), target.port, 0));
  if (!connection_) return false;
  const auto method = widenBytes(request_.method);
  // Escaping off: the path and query go out exactly as given (presigned URLs depend on it).
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (target.tls) flags |= WINHTTP_FLAG_SECURE;
  request_handle_.reset(::WinHttpOpenRequest(connection_.get(), method.c_str(), target.path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request_handle_) return false;
  // From here on the request's notifications carry the shared state; the closing one releases it.
  auto* holder = new std::shared_ptr<Shared>(shared_);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  if (!::WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    delete holder;
    return false;
  }
  return true;
}

bool Transfer::configure(const std::wstring& headerLines, bool fresh) {
  HINTERNET h = request_handle_.get();
  // No redirects (a 3xx is the answer), no cookies, no authentication on the caller's behalf; and an
  // unsafe request leaves no connection behind for another to reuse.
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (fresh) off |= WINHTTP_DISABLE_KEEP_ALIVE;
  if (!::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) return false;
  // One header at a time, each added as a header of its own: headers passed together with the request
  // replace one another when a name repeats.
  for (std::size_t at = 0; at < headerLines.size();) {
    const std::size_t end = headerLines.find(L"\r\n", at);
    const std::wstring line = headerLines.substr(at, end - at);
    if (!::WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD))
      return false;
    at = end + 2;
  }
  // WinHTTP's own limits are a backstop behind the phases that `await` watches.
  const Timeouts& limits = request_.timeouts;
  const int setUp = limits.connect.count() > 0 && limits.tlsHandshake.count() > 0
                        ? clampInt(limits.connect + limits.tlsHandshake + std::chrono::seconds(1))
                        : 0;
  // A send or receive that moves nothing for the stall limit ends the transfer too; so does a wait for
  // the answer that long when there is no limit of its own (WinHTTP's default would be 90 s).
  const auto backstop = [](std::chrono::milliseconds limit) {
    return clampInt(limit + std::chrono::seconds(1));
  };
  int each = limits.total.count() > 0 ? backstop(limits.total) : -1;
  if (limits.stall.count() > 0)
    each = each < 0 ? backstop(limits.stall) : std::min(each, backstop(limits.stall));
  ::WinHttpSetTimeouts(h, setUp, setUp, each, each);
  const std::chrono::milliseconds answer =
      limits.responseHeaders.count() > 0 ? limits.responseHeaders : limits.stall;
  if (answer.count() > 0) {
    DWORD headers = static_cast<DWORD>(backstop(answer));
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers, sizeof headers);
  }
  return true;
}

bool Transfer::phaseOverdue(Clock::time_point now) {
  const Timeouts& limits = request_.timeouts;
  if (!shared_->ready) {
    return !connectedAt_
               ? expiry_.ranOut("connect", now - start_, limits.connect)
               : expiry_.ranOut("TLS handshake (or proxy tunnel)", now - *connectedAt_, limits.tlsHandshake);
  }
  // Every completed send, write, answer and read is bytes moving.
  if (movedAt_ && expiry_.ranOut("stall", now - *movedAt_, limits.stall)) return true;
  if (finalStatus_) return false;
  return sentAt_ && expiry_.ranOut("response headers", now - *sentAt_, limits.responseHeaders);
}

std::string Transfer::reason(HttpFailure f) const {
  std::string own = http::ownReason(f, expiry_, request_.maxBody);
  if (!own.empty()) return own;
  if (error_ == 0) return "the transfer failed";
  std::string text = "WinHTTP error " + std::to_string(error_);
  switch (error_) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return text + " (the host name did not resolve)";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return text + " (no connection)";
    case ERROR_WINHTTP_TIMEOUT:
      return text + " (time limit)";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return text + " (TLS: the certificate or the handshake was refused)";
    default:
      return text;
  }
}

std::expected<Shared::Done, HttpError> Transfer::await() {
  const HANDLE events[2] = {shared_->event.get(), windows::cancelEvent()};
  const DWORD count = events[1] != nullptr ? 2 : 1;
  for (;;) {
    if (ctx_.cancelled()) return failed(HttpFailure::Cancelled);
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->done != Shared::Done::None) {
        const Shared::Done done = std::exchange(shared_->done, Shared::Done::None);
        if (done == Shared::Done::Failed) return failedWith(shared_->error);
        movedAt_ = Clock::now();
        return done;
      }
    }
    const auto now = Clock::now();
    if (!connectedAt_ && shared_->connected) connectedAt_ = now;
    if (!movedAt_ && shared_->ready) movedAt_ = now;
    if (expiry_.ranOut("whole exchange", now - start_, request_.timeouts.total) || phaseOverdue(now)) {
      return failed(HttpFailure::Timeout);
    }
    ::WaitForMultipleObjects(count, events, FALSE, 50);
  }
}

std::expected<void, HttpError> Transfer::sendBody() {
  HINTERNET h = request_handle_.get();
  const std::uint64_t total = request_.sourceSize.value_or(0);
  for (std::uint64_t supplied = 0; supplied < total;) {
    Shared& s = *shared_;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(total - supplied, kChunk));
    std::optional<std::size_t> got;
    try {
      got = request_.source(s.buffer.data(), room);
    } catch (...) {
      got.reset();
    }
    // A source that gives more than it announced, or ends early, would send a body other than the one
    // described in the headers.
    if (!got || *got == 0 || *got > room) return failed(HttpFailure::SinkFailed);
    if (!::WinHttpWriteData(h, s.buffer.data(), static_cast<DWORD>(*got), nullptr))
      return failedWith(::GetLastError());
    auto done = await();
    if (!done) return std::unexpected(done.error());
    if (*done != Shared::Done::Written) return failed(HttpFailure::Transport);
    supplied += *got;
  }
  return {};
}

std::expected<void, HttpError> Transfer::readHeaders() {
  HINTERNET h = request_handle_.get();
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(HttpFailure::Transport);
  }
  response_.status = static_cast<int>(status);
  finalStatus_ = true;
  size = 0;
  ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                               &size, WINHTTP_NO_HEADER_INDEX)) {
      return failed(HttpFailure::Transport);
    }
    raw.resize(size / sizeof(wchar_t));
    response_.headers = parseHeaders(narrowBytes(raw));
  }
  return {};
}

std::expected<void, HttpError> Transfer::readBody() {
  HINTERNET h = request_handle_.get();
  for (;;) {
    Shared& s = *shared_;
    // Never more than one byte beyond the limit is read, so at most maxBody bytes are ever held.
    const std::size_t room = request_.maxBody - received_;
    // First the wait for what has arrived, then a read of no more than that: a read of a whole buffer
    // may wait for the buffer to fill, and the stall limit counts what arrives.
    if (!::WinHttpQueryDataAvailable(h, nullptr)) return failedWith(::GetLastError());
    auto done = await();
    if (!done) return std::unexpected(done.error());
    if (*done != Shared::Done::Available) return failed(HttpFailure::Transport);
    DWORD available = 0;
    {
      std::lock_guard lock(s.mutex);
      available = s.bytes;
    }
    // Nothing more: a read that returns nothing still ends the answer, so its connection can serve again.
    const auto want = static_cast<DWORD>(
        std::min<std::size_t>({kChunk, static_cast<std::size_t>(std::max<DWORD>(available, 1)),
                               room == std::numeric_limits<std::size_t>::max() ? room : room + 1}));
    if (!::WinHttpReadData(h, s.buffer.data(), want, nullptr)) return failedWith(::GetLastError());
    done = await();
    if (!done) return std::unexpected(done.error());
    if (*done != Shared::Done::Read) return failed(HttpFailure::Transport);
    std::size_t n = 0;
    {
      std::lock_guard lock(s.mutex);
      n = s.bytes;
    }
    if (n == 0) {
      // Wine reads a connection closed before the announced length as the body's end. (A 204 or 304
      // answer has no body, whatever length it names.)
      const auto length = announcedLength(response_.headers);
      if (length && received_ < *length && response_.status != 204 && response_.status != 304)
        return failed(HttpFailure::Transport);
      return {};
    }
    // An unwanted answer is dropped as it arrives; one longer than the limit is left unread.
    if (request_.discardBody) {
      if (n > room) return {};
      received_ += n;
      continue;
    }
    if (n > room) return failed(HttpFailure::TooLarge);
    const std::string_view chunk(s.buffer.data(), n);
    try {
      if (request_.sink) {
        if (!request_.sink(chunk)) return failed(HttpFailure::SinkFailed);
      } else {
        response_.body.append(chunk);
      }
    } catch (...) {
      return failed(request_.sink ? HttpFailure::SinkFailed : HttpFailure::Transport);
    }
    received_ += n;
  }
}

std::expected<Response, HttpError> Transfer::run(HINTERNET session, const Target& target,
                                                 const std::wstring& headers, bool fresh) {
  if (!open(session, target) || !configure(headers, fresh)) return failed(HttpFailure::Transport);
  HINTERNET h = request_handle_.get();
  const bool streamed = static_cast<bool>(request_.source);
  const std::string_view method = request_.method;
  const bool withBody =
      !streamed && (!request_.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
  Shared& s = *shared_;
  if (withBody) s.body = request_.body;
  const DWORD total = streamed ? static_cast<DWORD>(*request_.sourceSize) : static_cast<DWORD>(s.body.size());
  LPVOID data = withBody && !s.body.empty() ? s.body.data() : WINHTTP_NO_REQUEST_DATA;
  const DWORD_PTR context = 0;  // already set on the handle
  if (!::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, withBody ? total : 0, total,
                            context)) {
    return failedWith(::GetLastError());
  }
  auto done = await();
  if (!done) return std::unexpected(done.error());
  if (*done != Shared::Done::Sent) return failed(HttpFailure::Transport);
  if (streamed) {
    if (auto sent = sendBody(); !sent) return std::unexpected(sent.error());
  }
  sentAt_ = Clock::now();
  if (!::WinHttpReceiveResponse(h, nullptr)) return failedWith(::GetLastError());
  done = await();
  if (!done) return std::unexpected(done.error());
  if (*done != Shared::Done::Headers) return failed(HttpFailure::Transport);
  if (auto read = readHeaders(); !read) return std::unexpected(read.error());
  // A sink is for the body of a successful answer only; any other answer ends here with its status and
  // headers, and its body unread.
  if (request_.sink && (response_.status < 200 || response_.status > 299)) return std::move(response_);
  if (method != "HEAD") {
    if (auto read = readBody(); !read) return std::unexpected(read.error());
  }
  return std::move(response_);
}

}  // namespace

struct HttpClient::Impl {
  Lookup lookup;
  std::wstring agent;  // empty for a bare client
  bool repeatable = false;
  DebugSink debug;
  Internet session;                          // shared by the requests whose connections are reused
  std::optional<std::wstring> sessionProxy;  // the proxy `session` goes through
  // Transfers started and not yet run. WinHTTP's synchronous calls run one exchange at a time: each
  // runs whole inside next().
  std::map<int, const Request*> pending;
  int serial = 0;

  std::string env(std::string_view name) const { return lookup ? lookup(name) : std::string(); }
  std::expected<Response, HttpError> send(const Context& ctx, const Request& request);
  // What the diagnostics tell of an exchange besides its outcome.
  struct Notes {
    std::string proxy;
    std::string reason;
    std::optional<Headers> headers;  // a failed answer's, when they had arrived
  };
  std::expected<Response, HttpError> exchange(const Context& ctx, const Request& request, Notes& notes);
};

HttpClient::HttpClient(Lookup lookup, ClientProfile profile) : impl_(std::make_unique<Impl>()) {
  impl_->debug = http::debugSink(lookup, std::move(profile.debug));
  impl_->lookup = std::move(lookup);
  if (!profile.bare) impl_->agent = widenBytes(userAgent());
  impl_->repeatable = profile.repeatable;
}

HttpClient::~HttpClient() = default;

std::expected<Response, HttpError> HttpClient::send(const Context& ctx, const Request& request) {
  try {
    return impl_->send(ctx, request);
  } catch (...) {
    return fail(HttpFailure::Transport);
  }
}

std::expected<int, HttpError> HttpClient::start(const Context& ctx, const Request& request) {
  if (ctx.cancelled()) return fail(HttpFailure::Cancelled);
  const int n = ++impl_->serial;
  impl_->pending.emplace(n, &request);
  return n;
}

std::optional<std::pair<int, std::expected<Response, HttpError>>> HttpClient::next(const Context& ctx) {
  if (impl_->pending.empty()) return std::nullopt;
  const auto first = impl_->pending.begin();
  const auto [n, request] = *first;
  impl_->pending.erase(first);
  return std::pair{n, send(ctx, *request)};
}

void HttpClient::abandon() {
  impl_->pending.clear();
}

std::expected<Response, HttpError> HttpClient::Impl::send(const Context& ctx, const Request& request) {
  const auto start = Clock::now();
  Notes notes;
  auto result = exchange(ctx, request, notes);
  http::reportExchange(
      debug, request, result, start,
      {.proxy = notes.proxy, .headers = notes.headers ? &*notes.headers : nullptr, .reason = notes.reason});
  return result;
}

std::expected<Response, HttpError> HttpClient::Impl::exchange(const Context& ctx, const Request& request,
                                                              Notes& notes) {
  if (ctx.cancelled()) return fail(HttpFailure::Cancelled);
  auto target = parseTarget(request.url);
  if (!target) return fail(target.error());
  if (!http::validToken(request.method)) return fail(HttpFailure::InvalidRequest);
  auto headers = headerBlock(request.headers);
  if (!headers) return fail(headers.error());
  // WinHTTP sends a streamed body only with its length (and a length below 4 GiB).
  if (request.source &&
      (!request.sourceSize || *request.sourceSize > std::numeric_limits<DWORD>::max() - 1)) {
    return fail(HttpFailure::InvalidRequest);
  }
  if (request.body.size() > std::numeric_limits<DWORD>::max() - 1) return fail(HttpFailure::InvalidRequest);
  std::optional<std::wstring> proxy;
  const Lookup environment = [this](std::string_view name) { return env(name); };
  if (const std::string named = http::proxyFor(environment, target->tls ? "https" : "http", target->hostText);
      !named.empty()) {
    notes.proxy = named;
    auto name = proxyName(named);
    if (!name) return fail(name.error());
    proxy = std::move(*name);
  }

  // WinHTTP re-sends a request by itself when a reused connection turns out to be dead. That is
  // harmless for GET and HEAD, for a request carrying an idempotency key or marked repeatable, and for
  // a repeatable client's; any other request must go out once: it gets a session of its own, whose
  // pool is empty, and leaves nothing in it.
  const bool safeMethod = request.method == "GET" || request.method == "HEAD";
  const bool keyed = findHeader(request.headers, "Idempotency-Key").has_value();
  const bool fresh = !safeMethod && !keyed && !repeatable && !request.repeatable;
  Internet own;
  if (fresh) {
    own = openSession(agent, proxy);
  } else if (!session || sessionProxy != proxy) {
    session = openSession(agent, proxy);
    sessionProxy = proxy;
  }
  HINTERNET const use = fresh ? own.get() : session.get();
  if (use == nullptr) return fail(HttpFailure::Transport);
  Transfer transfer(ctx, request);
  auto result = transfer.run(use, *target, *headers, fresh);
  if (!result) {
    notes.reason = transfer.reason(result.error().failure);
    if (const Headers* h = transfer.headers()) notes.headers = *h;
  }
  return result;
}

}  // namespace kelto::platform

#include "service.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "ids.h"
#include "json/text.h"

namespace kelto::sandbox {
namespace {

// Each service's worker threads: a client's handful of connections, delayed faults and held requests.
constexpr std::size_t kWorkers = 16;
// Streamed bodies go out in pieces of this size.
constexpr std::size_t kStreamPiece = 64u << 10;
constexpr std::string_view kFaultMessage = "fault injected by the sandbox";

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Marks the answers written here, so the library's error hook tells them from its own.
constexpr const char* kOwnAnswer = "X-Kelto-Sandbox-Own";

Answer libraryError(int status) {
  switch (status) {
    case 404:
      return errorAnswer(status, "NOT_FOUND", "no such resource");
    case 413:
      return errorAnswer(status, "PAYLOAD_TOO_LARGE", "request body too large");
    case 414:
      return errorAnswer(status, "URI_TOO_LONG", "request target too long");
    default:
      return errorAnswer(status, status < 500 ? "INVALID_REQUEST" : "INTERNAL", "malformed request");
  }
}

Answer stopping() {
  return errorAnswer(503, "SANDBOX_STOPPING", "the sandbox is stopping", true);
}

// An answer after which the connection ends, because the rest of the request body was not read.
Answer closing(Answer a) {
  a.headers.emplace_back("Connection", "close");
  return a;
}

void setHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);  // the header map compares names without regard to case
  res.set_header(name, value);
}

void mark(httplib::Response& res) {
  if (res.status >= 400) res.set_header(kOwnAnswer, "1");
  // Every answer names itself, as a real service's gateway does, so that a client's diagnostics can
  // point at one answer.
  setHeader(res, "X-Request-Id", "req_" + randomHex(24).value_or("0"));
}

// Sends the streamed body up to `stopAt` bytes; the library closes the connection when it stops early.
void provide(httplib::Response& res, const std::shared_ptr<const StreamBody>& stream,
             const std::string& contentType, std::uint64_t stopAt) {
  auto buffer = std::make_shared<std::vector<char>>(kStreamPiece);
  res.set_content_provider(
      static_cast<std::size_t>(stream->size), contentType,
      [stream, buffer, stopAt](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= stopAt) return false;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({buffer->size(), length, stopAt - offset}));
        auto n = stream->read(offset, buffer->data(), want);
        return n && *n > 0 && sink.write(buffer->data(), *n);
      });
}

void send(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  mark(res);
  for (const auto& [name, value] : answer.headers) setHeader(res, name, value);
  if (answer.stream && answer.stream->size > 0) {
    provide(res, answer.stream, answer.contentType, answer.stream->size);
  } else if (!answer.body.empty()) {
    res.set_content(answer.body, answer.contentType);
  }
}

// Announces the whole body, sends its first half and then fails the write, which makes the HTTP
// library close the connection: the client sees a body cut short.
void sendBroken(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  mark(res);
  for (const auto& [name, value] : answer.headers) setHeader(res, name, value);
  if (answer.stream && answer.stream->size > 0) {
    provide(res, answer.stream, answer.contentType, answer.stream->size / 2);
    return;
  }
  // An empty answer is broken too: a one-byte body is announced and none of it is sent.
  auto body = std::make_shared<const std::string>(answer.body.empty() ? std::string(" ") : answer.body);
  std::size_t half = body->size() / 2;
  res.set_content_provider(body->size(), answer.contentType,
                           [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= half) return false;
                             return sink.write(body->data() + offset, half - offset);
                           });
}

// The real answer padded with spaces to, or cut at, `size` bytes.
void resizeBody(Answer& a, std::size_t size) {
  if (!a.stream) {
    a.body.resize(size, ' ');
    return;
  }
  auto inner = a.stream;
  auto resized = std::make_shared<StreamBody>();
  resized->size = size;
  resized->read = [inner](std::uint64_t offset, char* buffer,
                          std::size_t want) -> std::optional<std::size_t> {
    if (offset < inner->size) {
      return inner->read(offset, buffer,
                         static_cast<std::size_t>(std::min<std::uint64_t>(want, inner->size - offset)));
    }
    std::fill_n(buffer, want, ' ');
    return want;
  };
  a.stream = std::move(resized);
}

// The length a request announces; 0 when it announces none, nullopt when the header is malformed.
std::optional<std::uint64_t> announcedLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A body a route takes whole, or the answer refusing it.
std::expected<std::string, Answer> readWhole(const httplib::Request& req,
                                             const httplib::ContentReader& reader) {
  auto announced = announcedLength(req);
  if (!announced)
    return std::unexpected(closing(errorAnswer(400, "INVALID_REQUEST", "malformed Content-Length")));
  if (*announced > kMaxRequestBody) return std::unexpected(closing(libraryError(413)));
  std::string body;
  bool tooLarge = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    tooLarge = body.size() + size > kMaxRequestBody;
    if (!tooLarge) body.append(data, size);
    return !tooLarge;
  });
  if (tooLarge) return std::unexpected(closing(libraryError(413)));
  if (!read) return std::unexpected(closing(errorAnswer(400, "INVALID_REQUEST", "the body broke off")));
  return body;
}

}  // namespace

Service::Service(ServiceId id, State& state) : id_(id), state_(state) {}

Service::~Service() = default;

void Service::route(std::string method, std::string_view pattern, Handler handler) {
  routeCall(std::move(method), pattern,
            [handler = std::move(handler)](const Call& call) { return handler(call.req, call.captures); });
}

void Service::routeCall(std::string method, std::string_view pattern, CallHandler handler) {
  routes_.push_back({std::move(method), splitPath(pattern), std::move(handler), false});
}

void Service::streamRoute(std::string method, std::string_view pattern, CallHandler handler) {
  routes_.push_back({std::move(method), splitPath(pattern), std::move(handler), true});
}

Service::Match Service::find(const httplib::Request& req) const {
  Match found;
  auto segments = splitPath(req.path);
  bool pathKnown = false;
  for (const auto& entry : routes_) {
    if (entry.segments.size() != segments.size()) continue;
    Captures captures;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      if (entry.segments[i] == "{}") {
        match = !segments[i].empty();
        captures.push_back(segments[i]);
      } else {
        match = entry.segments[i] == segments[i];
      }
    }
    if (!match) continue;
    pathKnown = true;
    if (entry.method == req.method) {
      found.entry = &entry;
      found.captures = std::move(captures);
      return found;
    }
  }
  found.refusal = pathKnown ? errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed on this path")
                            : errorAnswer(404, "NOT_FOUND", "no such resource");
  return found;
}

Answer Service::realAnswer(const Call& call, const Match& match) const {
  if (precheck_) {
    if (auto refused = precheck_(call.req)) return *refused;
  }
  if (match.entry == nullptr) return match.refusal;
  return match.entry->handler(call);
}

void Service::handle(const httplib::Request& in, httplib::Response& res,
                     const httplib::ContentReader* reader) {
  const bool control = control_ && in.path.starts_with("/_sandbox/");
  struct Active {
    State* state;
    ~Active() {
      if (state != nullptr) state->leave();
    }
  } active{control ? nullptr : &state_};
  if (!control) state_.enter();
  const Match match = control ? Match{} : find(in);
  const bool streams = match.entry != nullptr && match.entry->streams;

  // Routes that take their body whole get it read (and bounded) here.
  httplib::Request whole;
  const httplib::Request* req = &in;
  if (reader != nullptr && !streams) {
    auto body = readWhole(in, *reader);
    if (!body) {
      send(res, body.error());
      return;
    }
    whole = in;
    whole.body = std::move(*body);
    req = &whole;
  }
  if (control) {
    send(res, control_(*req));
    return;
  }
  state_.record(id_, req->method, req->path);
  for (const auto& [name, value] : req->headers) {
    if (json::equalFold(name, "Authorization") && value.starts_with("Bearer ")) {
      state_.noteCredentials(id_, std::string_view(value).substr(7));
    }
  }

  enum class BodyRead { NotYet, Whole, Broken };
  BodyRead bodyRead = BodyRead::NotYet;
  Call call{*req, match.captures, nullptr, {}, [] { return true; }};
  if (streams && reader != nullptr) {
    call.readBody = [reader, &bodyRead](const std::function<bool(const char*, std::size_t)>& receiver) {
      const bool complete = (*reader)(receiver);
      bodyRead = complete ? BodyRead::Whole : BodyRead::Broken;
      return complete;
    };
  }

  Answer answer;
  bool drop = false;
  if (auto fault = state_.takeFault(id_, req->method, req->path)) {
    drop = fault->drop;
    answer = faultAnswer(*fault, call, match);
  } else {
    answer = realAnswer(call, match);
  }

  // A streaming route's unread body is drained, so the connection can carry the next request; one too
  // large for that, or broken off, ends the connection instead.
  if (streams && reader != nullptr && bodyRead == BodyRead::NotYet) {
    auto announced = announcedLength(*req);
    const bool drainable =
        announced && *announced <= kMaxRequestBody && !req->has_header("Transfer-Encoding");
    if (!drainable || !(*reader)([](const char*, std::size_t) { return true; })) bodyRead = BodyRead::Broken;
  }
  if (bodyRead == BodyRead::Broken) answer = closing(std::move(answer));
  if (drop) {
    sendBroken(res, answer);
  } else {
    send(res, answer);
  }
}

Answer Service::faultAnswer(const Fault& fault, Call& call, const Match& match) {
  if (fault.delayMs > 0 && !state_.pause(std::chrono::milliseconds(fault.delayMs))) return stopping();
  const bool real = fault.usesRealAnswer();
  const bool streamStall = fault.stall && real && match.entry != nullptr && match.entry->streams;
  if (fault.stall && !streamStall && !state_.hold()) return stopping();

  Answer a;
  if (fault.code) {
    a = errorAnswer(fault.status.value_or(500), *fault.code, kFaultMessage, fault.retryable);
  } else if (fault.body) {
    a.status = fault.status.value_or(200);
    a.body = *fault.body;
  } else if (real) {
    call.fault = &fault;
    bool held = false;
    if (streamStall) {
      call.hold = [this, &held] {
        held = true;
        return state_.hold();
      };
    }
    a = realAnswer(call, match);
    // A streaming route that answered without taking the stall itself: bytes going out stall halfway,
    // anything else before it is sent.
    if (streamStall && !held) {
      if (a.stream && a.stream->size > 0) {
        a = stallsAtHalf(std::move(a));
      } else if (!state_.hold()) {
        return stopping();
      }
    }
    if (fault.bodyBytes) resizeBody(a, *fault.bodyBytes);
    if (fault.status) a.status = *fault.status;
  } else {
    a.status = *fault.status;  // a status alone: an empty body
  }
  for (const auto& [name, value] : fault.headers) {
    if (json::equalFold(name, "Content-Type")) {
      a.contentType = value;
      continue;
    }
    std::erase_if(a.headers, [&](const auto& h) { return json::equalFold(h.first, name); });
    a.headers.emplace_back(name, value);
  }
  return a;
}

Answer Service::stallsAtHalf(Answer answer) {
  auto inner = answer.stream;
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto stalling = std::make_shared<StreamBody>();
  stalling->size = inner->size;
  const std::uint64_t half = inner->size / 2;
  stalling->read = [this, inner, held, half](std::uint64_t offset, char* buffer,
                                             std::size_t want) -> std::optional<std::size_t> {
    if (offset < half) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, half - offset));
    } else if (!held->exchange(true) && !state_.hold()) {
      return std::nullopt;
    }
    return inner->read(offset, buffer, want);
  };
  answer.stream = std::move(stalling);
  return answer;
}

std::expected<int, std::string> Service::bind(const TlsMaterial& tls, int port) {
  server_ = std::make_unique<httplib::SSLServer>([&tls](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate(&ctx, tls.cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, tls.key.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1 &&
           SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
  });
  if (!server_->is_valid())
    return std::unexpected("cannot set up TLS for the " + std::string(serviceName(id_)) + " service");
  // Address reuse lets a restarted sandbox take its port back at once; port sharing (the library's
  // default) would let a second sandbox bind the same port and take half of the first one's clients.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, static_cast<socklen_t>(sizeof yes));
  });
  // Small answers written in pieces would otherwise wait for the client's delayed acknowledgement
  // (about 40 ms per exchange); accepted sockets inherit the option from the listening one.
  server_->set_tcp_nodelay(true);
  // A kept-alive connection serves as many requests as a web server's commonly does: the library's
  // own 5 would make every fifth request of a client pay for a new connection.
  server_->set_keep_alive_max_count(100);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Bodies are read by the handlers here, which bound them themselves: whole bodies at
  // kMaxRequestBody, streamed ones (byte transfers of any size) not at all.
  server_->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  // The library calls this for every answer of status 400 or more, its own (a malformed request, a
  // body over the limit) and ours; its own get an envelope like every other answer.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.has_header(kOwnAnswer)) {
          res.headers.erase(kOwnAnswer);
          return httplib::Server::HandlerResponse::Unhandled;
        }
        send(res, libraryError(res.status));
        res.headers.erase(kOwnAnswer);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send(res, errorAnswer(500, "INTERNAL", "the sandbox failed on this request"));
  });
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { handle(req, res, &reader); };
  server_->Get(".*", plain);
  server_->Options(".*", plain);
  // The library hands a body to the reader variant; a request it expects no body of (a DELETE without
  // Content-Length) goes to the plain one.
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);
  server_->Post(".*", plain);
  server_->Put(".*", plain);
  server_->Patch(".*", plain);
  server_->Delete(".*", plain);

  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + " for the " +
                           std::string(serviceName(id_)) + " service");
  }
  port_ = bound;
  return bound;
}

void Service::run() {
  if (server_ && !stopping_) server_->listen_after_bind();
  finished_ = true;
}

void Service::stop() {
  stopping_ = true;
  if (server_) server_->stop();
}

}  // namespace kelto::sandbox

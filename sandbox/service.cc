#include "service.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>

#include "json/json.h"

namespace kelto::sandbox {
namespace {

// Each service's worker threads; enough for a client's handful of connections plus delayed faults.
constexpr std::size_t kWorkers = 8;
// Request bodies beyond this are refused by the HTTP library before any handler runs.
constexpr std::size_t kMaxRequestBody = 64u << 20;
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

void setHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);  // the header map compares names without regard to case
  res.set_header(name, value);
}

void mark(httplib::Response& res) {
  if (res.status >= 400) res.set_header(kOwnAnswer, "1");
}

void send(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  mark(res);
  for (const auto& [name, value] : answer.headers) setHeader(res, name, value);
  if (!answer.body.empty()) res.set_content(answer.body, answer.contentType);
}

// Announces the whole body, sends its first half and then fails the write, which makes the HTTP
// library close the connection: the client sees a body cut short.
void sendBroken(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  mark(res);
  for (const auto& [name, value] : answer.headers) setHeader(res, name, value);
  // An empty answer is broken too: a one-byte body is announced and none of it is sent.
  auto body = std::make_shared<const std::string>(answer.body.empty() ? std::string(" ") : answer.body);
  std::size_t half = body->size() / 2;
  res.set_content_provider(body->size(), answer.contentType,
                           [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= half) return false;
                             return sink.write(body->data() + offset, half - offset);
                           });
}

}  // namespace

Service::Service(ServiceId id, State& state) : id_(id), state_(state) {}

Service::~Service() = default;

void Service::route(std::string method, std::string_view pattern, Handler handler) {
  routes_.push_back({std::move(method), splitPath(pattern), std::move(handler)});
}

Answer Service::answer(const httplib::Request& req) const {
  if (precheck_) {
    if (auto refused = precheck_(req)) return *refused;
  }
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
    if (entry.method == req.method) return entry.handler(req, captures);
  }
  if (pathKnown) return errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed on this path");
  return errorAnswer(404, "NOT_FOUND", "no such resource");
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  if (control_ && req.path.starts_with("/_sandbox/")) {
    send(res, control_(req));
    return;
  }
  state_.record(id_, req.method, req.path);
  if (auto fault = state_.takeFault(id_, req.method, req.path)) {
    answerWithFault(*fault, req, res);
    return;
  }
  send(res, answer(req));
}

void Service::answerWithFault(const Fault& fault, const httplib::Request& req, httplib::Response& res) {
  if (fault.delayMs > 0 && !state_.pause(std::chrono::milliseconds(fault.delayMs))) {
    send(res, errorAnswer(503, "SANDBOX_STOPPING", "the sandbox is stopping", true));
    return;
  }
  Answer a;
  if (fault.code) {
    a = errorAnswer(fault.status.value_or(500), *fault.code, kFaultMessage, fault.retryable);
  } else if (fault.body) {
    a.status = fault.status.value_or(200);
    a.body = *fault.body;
  } else if (fault.usesRealAnswer()) {
    a = answer(req);
    if (fault.bodyBytes) a.body.resize(*fault.bodyBytes, ' ');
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
  if (fault.drop) {
    sendBroken(res, a);
  } else {
    send(res, a);
  }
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
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_payload_max_length(kMaxRequestBody);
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
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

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

// One HTTPS service of the sandbox on 127.0.0.1: its own route table, the shared fault switch and
// request counts in front of it, and the error envelopes every service answers with.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer.h"
#include "faults.h"
#include "state.h"
#include "tls.h"

namespace kelto::sandbox {

// Request bodies of routes that take them whole are refused beyond this (413).
inline constexpr std::size_t kMaxRequestBody = 64u << 20;

// The path segments a route pattern's "{}" placeholders matched, in order.
using Captures = std::vector<std::string>;
using Handler = std::function<Answer(const httplib::Request&, const Captures&)>;
// Runs before routing; an answer ends the request there.
using Precheck = std::function<std::optional<Answer>(const httplib::Request&)>;
using ControlHandler = std::function<Answer(const httplib::Request&)>;

// Hands the body's bytes to the receiver as they arrive (false from it stops reading); false when the
// body could not be read to its end.
using BodyReader = std::function<bool(const std::function<bool(const char*, std::size_t)>& receiver)>;

// What a route that sees its fault, or streams its body, is given.
struct Call {
  const httplib::Request& req;  // the body is in req.body, except for streaming routes
  const Captures& captures;
  const Fault* fault = nullptr;  // the fault under which the real handler runs; nullptr when none
  BodyReader readBody;           // streaming routes only
  // Holds the request here when its fault stalls it (streaming routes choose the moment); false when
  // the sandbox began stopping meanwhile.
  std::function<bool()> hold;
};
using CallHandler = std::function<Answer(const Call&)>;

class Service {
 public:
  Service(ServiceId id, State& state);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  ServiceId id() const { return id_; }
  // The port bind() listens on; 0 before.
  int port() const { return port_; }

  // Adds a route. In the pattern, a "{}" segment matches one non-empty path segment.
  void route(std::string method, std::string_view pattern, Handler handler);
  // Adds a route whose handler sees the fault it runs under (a stall holds it before the handler).
  void routeCall(std::string method, std::string_view pattern, CallHandler handler);
  // Adds a route that reads its body itself, as it arrives, and decides where a stall holds it. A
  // body it leaves unread is drained after it answers (or the connection closed, past the size limit).
  void streamRoute(std::string method, std::string_view pattern, CallHandler handler);
  void setPrecheck(Precheck precheck) { precheck_ = std::move(precheck); }
  // Serves paths under /_sandbox/ with this handler, never counted and never faulted.
  void setControl(ControlHandler control) { control_ = std::move(control); }

  // Listens on 127.0.0.1:port (0: any free port) with this certificate; returns the port.
  std::expected<int, std::string> bind(const TlsMaterial& tls, int port);
  // Serves until stop(); blocks, so call it from a thread of its own.
  void run();
  // Asks run() to return. A stop that comes before run() has started listening may be missed, so
  // repeat it until finished() is true.
  void stop();
  bool finished() const { return finished_; }

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    CallHandler handler;
    bool streams = false;
  };
  // The route a request goes to, with its captures; or the 404/405 answer when none.
  struct Match {
    const Entry* entry = nullptr;
    Captures captures;
    Answer refusal;
  };

  Match find(const httplib::Request& req) const;
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  // The real answer: precheck, then the route's handler.
  Answer realAnswer(const Call& call, const Match& match) const;
  Answer faultAnswer(const Fault& fault, Call& call, const Match& match);
  Answer stallsAtHalf(Answer answer);

  ServiceId id_;
  State& state_;
  std::vector<Entry> routes_;
  Precheck precheck_;
  ControlHandler control_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> finished_ = false;
};

}  // namespace kelto::sandbox

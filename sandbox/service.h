// One HTTPS service of the sandbox on 127.0.0.1: its own route table, the shared fault switch and
// request counts in front of it, and the error envelopes every service answers with.
#pragma once

#include <httplib.h>

#include <atomic>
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

// The path segments a route pattern's "{}" placeholders matched, in order.
using Captures = std::vector<std::string>;
using Handler = std::function<Answer(const httplib::Request&, const Captures&)>;
// Runs before routing; an answer ends the request there.
using Precheck = std::function<std::optional<Answer>(const httplib::Request&)>;
using ControlHandler = std::function<Answer(const httplib::Request&)>;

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

  // The real answer to a request: precheck, then the route table. No faults, no counting.
  Answer answer(const httplib::Request& req) const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void answerWithFault(const Fault& fault, const httplib::Request& req, httplib::Response& res);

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

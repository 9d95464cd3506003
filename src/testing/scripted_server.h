// A scripted HTTP service for the tests of every network client: plain HTTP on a loopback port, the n-th
// request answered with the n-th reply of its script, every request recorded. Tests that include it
// link cpp-httplib (kelto_tests_with_server in CMake).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "testing/http_server.h"

namespace kelto::test {

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  httplib::Headers headers = {};
  std::string contentType = "application/json";
};

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string target;  // path and query
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A plain-HTTP service on an ephemeral loopback port (an HttpServer) that answers from a script: the
// n-th request gets the n-th reply, and the last reply repeats.
class ScriptedServer {
 public:
  ScriptedServer()
      : server_([this](httplib::Server& s) {
          const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
          };
          s.Get(".*", handler);
          s.Post(".*", handler);
          s.Delete(".*", handler);
          // stop() waits for each open connection's keep-alive wait to run out, and some clients
          // (WinHTTP's shared pool) keep theirs open past the test: a short wait keeps every test's end
          // short.
          s.set_keep_alive_timeout(1);
        }) {}

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_ = std::move(replies);
    seen_.clear();
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string base() const { return server_.base(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, req.headers, req.body});
    if (script_.empty()) {
      res.status = 500;
      return;
    }
    const Reply& r = script_[std::min(seen_.size(), script_.size()) - 1];
    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.set_header(name, value);
    if (!r.body.empty()) res.set_content(r.body, r.contentType);
  }

  mutable std::mutex mu_;
  std::vector<Reply> script_;
  std::vector<Seen> seen_;
  // Last, so that it stops (and its handlers end) before the script and the record go.
  HttpServer server_;
};

}  // namespace kelto::test

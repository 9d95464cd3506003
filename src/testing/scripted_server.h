// A scripted HTTP service for the tests of every network client: plain HTTP on a loopback port, the n-th
// request answered with the n-th reply of its script, every request recorded. Tests that include it
// link cpp-httplib (kelto_tests_with_server in CMake).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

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

// A plain-HTTP service on an ephemeral loopback port that answers from a script: the n-th request gets
// the n-th reply, and the last reply repeats.
class ScriptedServer {
 public:
  ScriptedServer() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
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
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    // stop() waits for each open connection's keep-alive wait to run out, and some clients (WinHTTP's
    // shared pool) keep theirs open past the test: a short wait keeps every test's end short.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the server runs, so a quick test could otherwise never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_ = std::move(replies);
    seen_.clear();
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Reply> script_;
  std::vector<Seen> seen_;
};

}  // namespace kelto::test

// Test doubles of the task client's tests: a scripted media API on loopback HTTP, a fixed signed-in
// user, a fake clock, and sample records. Included by *_test.cc only.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "auth/identity.h"
#include "contracts/protocol.h"
#include "json/json.h"
#include "platform/console.h"
#include "tasks/client.h"

namespace kelto::tasks::fakes {

inline const std::string kHex = "0123456789abcdef0123456789abcdef";
inline const std::string kTaskId = "tsk_" + kHex;
inline const std::string kQuoteId = "quo_" + kHex;
inline const std::string kKey = "key-0123456789abcdef";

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

// A plain-HTTP media API on an ephemeral loopback port that answers from a script: the n-th request gets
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

// The signed-in user: calls the function with a fixed identity and token, as the session manager
// would after its own checks.
class FakeSession final : public auth::UserSession {
 public:
  auth::Identity identity{"app-test", {}, "global-1", "identity-1", "desktop", "family-1"};
  std::string token = "access-token-1";
  int calls = 0;

  Status WithUser(const platform::Context&,
                  const std::function<Status(const auth::Identity&, const std::string&)>& fn) override {
    ++calls;
    return fn(identity, token);
  }
};

// A clock that only moves when the client sleeps; records every pause.
struct FakeClock {
  platform::Time at = platform::Time(std::chrono::hours(24 * 365 * 56));  // early 2026
  std::vector<std::chrono::milliseconds> pauses;

  void install(Client& c) {
    c.now = [this] { return at; };
    c.sleep = [this](const platform::Context& ctx, std::chrono::milliseconds d) {
      pauses.push_back(d);
      at += d;
      return !ctx.cancelled();
    };
  }
};

class Lines final : public platform::Output {
 public:
  std::string text;
  bool write(std::string_view s) override {
    text += s;
    return true;
  }
};

inline config::Public configFor(const std::string& apiUrl) {
  return config::Public{apiUrl, "https://corvane.example", "app-test", "ns"};
}

inline platform::Lookup noEnvironment() {
  return [](std::string_view) { return std::string(); };
}

// Replaces (or adds) the member `name`.
inline json::Value with(json::Value v, const std::string& name, json::Value x) {
  for (json::Member& m : v.members()) {
    if (m.name == name) {
      m.value = std::move(x);
      return v;
    }
  }
  v.add(name, std::move(x));
  return v;
}

inline json::Value without(json::Value v, const std::string& name) {
  auto& ms = v.members();
  std::erase_if(ms, [&](const json::Member& m) { return m.name == name; });
  return v;
}

inline json::Value str(std::string s) {
  return json::Value::string(std::move(s));
}

inline json::Value sampleTask(std::string gen = "running", std::string delivery = "pending",
                              std::string billing = "reserved", std::string id = kTaskId) {
  json::Value v = json::Value::object();
  v.add("billingState", str(std::move(billing)))
      .add("cancelRequested", json::Value::boolean(false))
      .add("createdAt", str("2026-01-02T03:04:05Z"))
      .add("deliveryState", str(std::move(delivery)))
      .add("generationState", str(std::move(gen)))
      .add("id", str(std::move(id)))
      .add("quoteId", str(kQuoteId))
      .add("updatedAt", str("2026-01-02T11:04:06+08:00"));
  return v;
}

// {"data":...} as the service sends it.
inline std::string data(const json::Value& v) {
  return contracts::Success(v);
}

inline Reply ok(const json::Value& v) {
  return Reply{200, data(v)};
}

// A tasks client wired to a scripted server and a fixed signed-in user.
class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::resetInterrupt(); }

  ScriptedServer server;
  FakeSession session;
  Client client{configFor(server.base()), session, noEnvironment()};
  platform::Context ctx;
};

}  // namespace kelto::tasks::fakes

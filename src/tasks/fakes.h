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

#include "auth/identity.h"
#include "contracts/protocol.h"
#include "json/json.h"
#include "platform/console.h"
#include "tasks/client.h"
#include "testing/scripted_server.h"

namespace kelto::tasks::fakes {

using test::Reply;
using test::ScriptedServer;
using test::Seen;

inline const std::string kHex = "0123456789abcdef0123456789abcdef";
inline const std::string kTaskId = "tsk_" + kHex;
inline const std::string kQuoteId = "quo_" + kHex;
inline const std::string kKey = "key-0123456789abcdef";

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
    c.clock.now = [this] { return at; };
    c.clock.wait = [this](const platform::Context& ctx, platform::Time t) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - at));
      at = t;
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

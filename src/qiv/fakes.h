// Test doubles of the file-storage tests: a scripted Corvane platform and file service on loopback
// HTTP (the shared scripted service of src/testing), a signed-in user, a movable clock and token
// answers. Included by *_test.cc only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "json/document.h"
#include "json/writer.h"
#include "platform/crypto.h"
#include "qiv/client.h"
#include "testing/fake_clock.h"
#include "testing/fake_session.h"
#include "testing/scripted_server.h"

namespace kelto::qiv::fakes {

using test::Reply;
using test::ScriptedServer;
using test::Seen;

inline const platform::Time kStart = platform::Time(std::chrono::hours(24 * 365 * 56));  // early 2026

// The signed-in user of the tests: the shared fake, with an identity good until an hour after kStart.
struct Session : test::FakeSession {
  Session() {
    identity.expiresAt = kStart + std::chrono::hours(1);
    token = "user-token-1";
  }
};

// The parts of a token answer, each open to change by a case.
struct TokenAnswer {
  std::string appId = "app-test";
  std::string ownerType = "user";
  std::string sub = "global-1";
  std::int64_t expShift = 0;  // added to the claims' exp
  std::int64_t expiresIn = 600;
  std::int64_t aheadSeconds = 600;  // expiresAt - now
  std::string tokenType = "Bearer";
  std::string baseUrl;  // the origin, when empty
  std::string header = "eyJhbGciOiJFUzI1NiJ9";
  std::string signature = "c2lnbmF0dXJl";
  std::string grant = "1";  // tells grants apart in the claims
};

inline std::string tokenBody(const TokenAnswer& t, const std::string& origin, platform::Time now) {
  const platform::Time expiresAt = now + std::chrono::seconds(t.aheadSeconds);
  const auto exp =
      std::chrono::floor<std::chrono::seconds>(expiresAt.time_since_epoch()).count() + t.expShift;
  json::Value claims = json::Value::object();
  claims.add("app_id", json::Value::string(t.appId))
      .add("owner_type", json::Value::string(t.ownerType))
      .add("sub", json::Value::string(t.sub))
      .add("exp", json::Value::number(std::to_string(exp)))
      .add("grant", json::Value::string(t.grant));
  const std::string token = t.header + "." + platform::base64Url(json::write(claims)) + "." + t.signature;
  json::Value v = json::Value::object();
  v.add("accessToken", json::Value::string(token))
      .add("tokenType", json::Value::string(t.tokenType))
      .add("expiresIn", json::Value::number(std::to_string(t.expiresIn)))
      .add("expiresAt", json::Value::string(platform::formatRFC3339(expiresAt)))
      .add("baseUrl", json::Value::string(t.baseUrl.empty() ? origin : t.baseUrl));
  return json::write(v);
}

// A QIV client whose Corvane platform and trusted origin are one scripted server.
class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::resetInterrupt(); }

  config::Public config() const {
    return config::Public{"https://api.example", server.base(), "app-test", "ns"};
  }
  Reply token(const TokenAnswer& t = {}) const { return Reply{200, tokenBody(t, server.base(), now)}; }

  ScriptedServer server;
  Session session;
  test::FakeClock clock{kStart, {}};
  platform::Time& now = clock.at;
  std::unique_ptr<Client> client =
      Client::New(
          config(), server.base(), &session, [](std::string_view) { return std::string(); }, clock.clock())
          .value();
  platform::Context ctx;
};

}  // namespace kelto::qiv::fakes

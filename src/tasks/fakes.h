// Test doubles of the task client's tests: a fixed signed-in user and a client wired to a scripted media
// API, beside the shared scripted service, clock and sample records of src/testing. Included by
// *_test.cc only.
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
#include "json/document.h"
#include "platform/console.h"
#include "tasks/client.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"
#include "testing/fake_session.h"
#include "testing/samples.h"
#include "testing/scripted_server.h"

namespace kelto::tasks::fakes {

using test::Capture;
using test::FakeClock;
using test::Reply;
using test::sampleTask;
using test::ScriptedServer;
using test::Seen;
using test::str;
using test::with;
using test::without;

using test::kHex;
using test::kKey;
using test::kQuoteId;
using test::kTaskId;

using test::FakeSession;

inline config::Public configFor(const std::string& apiUrl) {
  return config::Public{apiUrl, "https://corvane.example", "app-test", "ns"};
}

inline platform::Lookup noEnvironment() {
  return [](std::string_view) { return std::string(); };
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

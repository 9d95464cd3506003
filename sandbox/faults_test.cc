/*
 * Exercises the fault switch without a server: route texts are parsed and matched, JSON bodies are
 * turned into faults or refused, and queued faults are taken until none are left. The queue test
 * feeds parsed requests straight into the queue, so it relies on the parser as well. What a fault
 * does to an HTTP answer is checked only as far as usesRealAnswer. The tests share no state, but
 * one reads the README at a path set through a macro.
 */
#include "faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace kelto::sandbox {
namespace {

TEST(Faults, RoutesMatchMethodAndPath) {
  struct Case {
    std::string route, method, path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"GET /v1/models", "GET", "/v1/models", true},
      {"GET /v1/models", "GET", "/v1/models/x", false},
      {"GET /v1/models", "POST", "/v1/models", false},
      {"GET /v1/models/*", "GET", "/v1/models/seed-icl-2.0", true},
      {"GET /v1/models/*", "GET", "/v1/models/", true},
      {"GET /v1/models/*", "GET", "/v1/models", false},
      {"POST /*", "POST", "/client/v1/native/auth/refresh", true},
      {"POST /a/*/ack", "POST", "/a/tx-1/ack", true},
      {"POST /a/*/ack", "POST", "/a/tx-1/poll", false},
      {"POST /a/*/ack", "POST", "/a//ack", false},
      {"POST /a/*/ack", "POST", "/a/x/y/ack", false},
  };
  for (const auto& c : cases) {
    auto route = parseRoute(c.route);
    ASSERT_TRUE(route) << c.route;
    EXPECT_EQ(route->matches(c.method, c.path), c.matches) << c.route << " " << c.path;
    // Parsing must lose nothing: text() puts back the trailing "*" that lives only in the prefix
    // flag.
    EXPECT_EQ(route->text(), c.route);
  }
  // The method ends at the first space, so a second space becomes the start of the path, which
  // must be "/".
  for (const char* bad : {"", "GET", "GET ", "get /x", "GET x", "GET /a b", "GET /a*b", " /x", "GET  /x"}) {
    EXPECT_FALSE(parseRoute(bad)) << bad;
  }
}

TEST(Faults, ParsesAFullFaultAndDefaults) {
  auto full = parseFault(
      R"({"server":"corvane","route":"POST /x","count":2,"status":429,"code":"RATE","retryable":true,)"
      R"("headers":{"Retry-After":"2"},"delayMs":10,"drop":true,"stall":true,"operation":"running"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->service, ServiceId::Corvane);
  EXPECT_EQ(full->fault.count, 2);
  EXPECT_EQ(full->fault.status, 429);
  EXPECT_EQ(full->fault.code, "RATE");
  EXPECT_TRUE(full->fault.retryable);
  ASSERT_EQ(full->fault.headers.size(), 1u);
  EXPECT_EQ(full->fault.headers[0].second, "2");
  EXPECT_EQ(full->fault.delayMs, 10);
  EXPECT_TRUE(full->fault.drop);
  EXPECT_TRUE(full->fault.stall);
  EXPECT_EQ(full->fault.operation, "running");
  // The code alone decides this; the delay, drop, stall and operation do not count.
  EXPECT_FALSE(full->fault.usesRealAnswer());

  auto plain = parseFault(R"({"route":"GET /v1/models","bodyBytes":1048576})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->service, ServiceId::Api);
  EXPECT_EQ(plain->fault.count, 1);
  EXPECT_EQ(plain->fault.bodyBytes, 1048576u);
  EXPECT_TRUE(plain->fault.usesRealAnswer());

  auto delayOnly = parseFault(R"({"route":"GET /v1/models","delayMs":5})");
  ASSERT_TRUE(delayOnly);
  EXPECT_TRUE(delayOnly->fault.usesRealAnswer());
  // A stall or an operation alone changes how the real answer is made, not what replaces it.
  for (const char* body : {R"({"route":"PUT /bytes/*","stall":true})",
                           R"({"route":"POST /v1/uploads/*/complete","operation":"failed"})"}) {
    auto real = parseFault(body);
    ASSERT_TRUE(real) << body;
    EXPECT_TRUE(real->fault.usesRealAnswer()) << body;
  }
  auto statusOnly = parseFault(R"({"route":"GET /v1/models","status":503})");
  ASSERT_TRUE(statusOnly);
  // A bare status replaces the answer, but together with bodyBytes the real handler would still
  // run.
  EXPECT_FALSE(statusOnly->fault.usesRealAnswer());
}

TEST(Faults, RefusesMalformedFaults) {
  // Range cases sit just outside the limit: status 600 against 599, and bodyBytes 67108865 against
  // 64 MiB, which is 67108864. The lower-case "content-length" shows that managed headers are
  // matched without regard to case. Only the refusal is checked, not its message.
  for (const char* body : {
           "",
           "nope",
           "[]",
           "{}",
           R"({"route":"GET /x",})",
           R"({"route":1})",
           R"({"route":"GET x"})",
           R"({"route":"GET /x","server":"cdn"})",
           R"({"route":"GET /x","count":0})",
           R"({"route":"GET /x","count":1.5})",
           R"({"route":"GET /x","status":600})",
           R"({"route":"GET /x","status":"500"})",
           R"({"route":"GET /x","code":""})",
           R"({"route":"GET /x","code":"A","body":"b"})",
           R"({"route":"GET /x","body":"b","bodyBytes":1})",
           R"({"route":"GET /x","bodyBytes":67108865})",
           R"({"route":"GET /x","headers":{"a b":"1"}})",
           R"({"route":"GET /x","headers":{"X":"a\r\nY: b"}})",
           R"({"route":"GET /x","headers":{"X":1}})",
           R"({"route":"GET /x","headers":{"content-length":"1"}})",
           R"({"route":"GET /x","delayMs":-1})",
           R"({"route":"GET /x","drop":"yes"})",
           R"({"route":"GET /x","dropped":true})",
           R"({"route":"GET /x","stall":1})",
           R"({"route":"GET /x","operation":"succeeded"})",
       }) {
    EXPECT_FALSE(parseFault(body)) << body;
  }
}

// The README's table of the members of POST /_sandbox/faults names exactly the members read.
TEST(Faults, TheReadmeNamesEveryMember) {
  std::ifstream readme(KELTO_SANDBOX_README);
  ASSERT_TRUE(readme);
  std::vector<std::string> documented;
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    // The table is found by this sentence, so rewording it in the README fails the test.
    if (line.starts_with("`POST /_sandbox/faults` queues a fault")) inTable = true;
    if (!inTable) continue;
    // Lines before the first member row are passed over; after it, the first line outside the
    // table ends the search.
    if (!documented.empty() && !line.starts_with("|")) break;
    // For "| `count` |" the name starts at 3 and the closing backtick is at 8, giving 5
    // characters.
    if (line.starts_with("| `")) documented.push_back(line.substr(3, line.find('`', 3) - 3));
  }
  const auto members = faultMembers();
  std::vector<std::string> read(members.begin(), members.end());
  std::ranges::sort(documented);
  std::ranges::sort(read);
  EXPECT_EQ(documented, read);
}

TEST(Faults, QueueAnswersInOrderAndCountsDown) {
  FaultQueue queue;
  auto first = parseFault(R"({"route":"GET /v1/models","count":2,"status":500})");
  auto second = parseFault(R"({"route":"GET /v1/models","status":503})");
  auto other = parseFault(R"({"route":"GET /v1/models/*","status":404})");
  ASSERT_TRUE(first && second && other);
  queue.push(first->fault);
  queue.push(other->fault);
  queue.push(second->fault);
  // Uses are counted, not faults: 2 + 1 + 1.
  EXPECT_EQ(queue.pending(), 4u);

  EXPECT_EQ(queue.take("GET", "/v1/models")->status, 500);
  EXPECT_EQ(queue.take("GET", "/v1/models/a")->status, 404);
  EXPECT_EQ(queue.take("GET", "/v1/models")->status, 500);
  EXPECT_EQ(queue.take("GET", "/v1/models")->status, 503);
  EXPECT_FALSE(queue.take("GET", "/v1/models"));
  EXPECT_FALSE(queue.take("GET", "/v1/models/a"));
  EXPECT_EQ(queue.pending(), 0u);
}

}  // namespace
}  // namespace kelto::sandbox

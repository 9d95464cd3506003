/*
 * Runs Client::Outputs against a scripted server, so each answer passes through both the strict
 * readers and validOutputs before a test sees the result. The helpers build well-formed JSON
 * outputs, and the cases then alter one detail at a time. The last test also writes the records
 * back and compares the text with the answer.
 */
#include "tasks/outputs.h"

#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "tasks/client.h"
#include "tasks/fakes.h"

namespace kelto::tasks {
namespace {

using namespace fakes;

// Pads with zeros to 32 characters, so 33 becomes thirty zeros followed by 33. Distinct numbers
// give distinct ids of the right form, and decimal digits are valid hex.
std::string outputId(int n) {
  const std::string digits = std::to_string(n);
  return "out_" + std::string(32 - digits.size(), '0') + digits;
}

// An output at `ordinal`; ready ones carry an asset.
json::Value output(int ordinal, std::string state = "ready") {
  // Members are added in the order taskOutputValue uses, because the round-trip test compares
  // written text.
  json::Value v = json::Value::object();
  if (state == "ready") v.add("assetId", str("ast_" + kHex));
  v.add("id", str(outputId(ordinal)))
      .add("ordinal", json::Value::number(std::to_string(ordinal)))
      .add("state", str(std::move(state)));
  return v;
}

json::Value list(std::vector<json::Value> items) {
  json::Value v = json::Value::object();
  v.add("items", json::Value::array(std::move(items)));
  return v;
}

// The client's initializer uses the server and the session, so both must be declared above it.
class Outputs : public ::testing::Test {
 protected:
  ScriptedServer server;
  FakeSession session;
  Client client{configFor(server.base()), session, noEnvironment()};
  platform::Context ctx;
};

// Each refused case should break one rule only. For example, output(33) has a well-formed id and
// an asset, leaving its ordinal as the sole reason to refuse it.
TEST_F(Outputs, ChecksTheList) {
  std::vector<json::Value> many;
  for (int i = 1; i <= 33; ++i) many.push_back(output(i));
  // Dropping the last of the 33 gives the longest list that is accepted, so the two cases sit on
  // either side of the limit.
  std::vector<json::Value> most(many.begin(), many.end() - 1);
  struct Case {
    std::string label;
    json::Value answer;
    bool ok;
  } cases[] = {
      {"empty", list({}), true},
      {"ordinals 1, 3, 4", list({output(1), output(3, "pending"), output(4, "failed")}), true},
      {"32 outputs", list(most), true},
      {"33 outputs", list(many), false},
      {"ordinals 2, 1", list({output(2), output(1)}), false},
      {"ordinal 0", list({output(0)}), false},
      {"ordinal 33", list({output(33)}), false},
      {"ordinal as a fraction", list({with(output(1), "ordinal", json::Value::number("1.0"))}), false},
      {"repeated id", list({output(1), with(output(2), "id", str(outputId(1)))}), false},
      {"id of another kind", list({with(output(1), "id", str(kTaskId))}), false},
      {"ready without an asset", list({without(output(1), "assetId")}), false},
      {"pending with an asset", list({with(output(1, "pending"), "assetId", str("ast_" + kHex))}), false},
      {"asset id of another kind", list({with(output(1), "assetId", str(kTaskId))}), false},
      {"unknown state", list({output(1, "done")}), false},
      {"error code", list({with(output(1, "failed"), "errorCode", str("STORE_FAILED"))}), true},
      {"error code E1x", list({with(output(1, "failed"), "errorCode", str("E1x"))}), false},
      {"null member", list({with(output(1, "failed"), "errorCode", json::Value::null())}), false},
      {"member the record lacks", list({with(output(1), "size", json::Value::number("1"))}), false},
      {"null items", with(list({}), "items", json::Value::null()), false},
      {"member beside items", with(list({}), "nextCursor", str("")), false},
  };
  for (const auto& c : cases) {
    server.script({ok(c.answer)});
    auto got = client.Outputs(ctx, kTaskId);
    EXPECT_EQ(got.has_value(), c.ok) << c.label;
    if (!got) {
      // A wrong shape and a wrong value must give the same code, whichever of the two checks
      // catches them.
      EXPECT_EQ(got.error().code, "UPSTREAM_INVALID") << c.label;
    }
  }
  EXPECT_EQ(server.seen().back().target, "/v1/tasks/" + kTaskId + "/outputs");

  // The right prefix with no digits after it. No answer is scripted, since the id is refused
  // before a request is made.
  auto bad = client.Outputs(ctx, "tsk_");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INPUT_INVALID");
}

TEST_F(Outputs, KeepsTheOrderAndWritesTheRecords) {
  const json::Value answer = list({output(1, "pending"), output(2)});
  server.script({ok(answer)});
  auto got = client.Outputs(ctx, kTaskId);
  ASSERT_TRUE(got);
  // Stops the test on a wrong count, because the lines below index both items.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ordinal, 1);
  EXPECT_FALSE((*got)[0].assetId);
  // Equal text also shows that the pending output is written without an assetId member, not with a
  // null one.
  EXPECT_EQ(json::write(taskOutputListValue(*got)), json::write(answer));
}

}  // namespace
}  // namespace kelto::tasks

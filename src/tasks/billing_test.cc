/*
 * Tests the billing rules from the inside out: values first, then the member set of the raw text,
 * then the client against a scripted server. The builders return records that pass, and most cases
 * change one of them just enough to break a single rule, so other amounts are often adjusted to
 * keep the remaining rules satisfied. The JSON tests write a sample with taskBillingValue and edit
 * the text, which ties them to the member order of the writer. When a rule changes, check that
 * each refused case still fails for the reason its label gives.
 */
#include "tasks/billing.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "tasks/client.h"
#include "tasks/fakes.h"

namespace kelto::tasks {
namespace {

using namespace fakes;
using contracts::ExactAmount;

// The numerator comes first here, while ExactAmount holds the denominator first; amt("50", "2") is
// 25.
ExactAmount amt(std::string numerator, std::string denominator = "1") {
  return ExactAmount{std::move(denominator), std::move(numerator)};
}

// Quantity, rate and unit are fixed at values that pass, so a case only has to care about the
// event id and the points.
TaskBillingLine line(std::string event, ExactAmount points) {
  return TaskBillingLine{std::move(event), std::move(points), amt("120"), "rate-1", "character"};
}

// A settled reservation: 80 reserved, 75 charged in two events, 5 given back.
TaskBilling reservation() {
  TaskBilling b;
  b.actualPoints = amt("75");
  b.billingState = "settled";
  b.budgetPoints = "100";
  b.estimatedPoints = amt("80");
  // The second line is written as 50/2 on purpose of the sum: 50 + 25 = 75, which must equal
  // actualPoints exactly.
  b.lines = {line("evt-1", amt("50")), line("evt-2", amt("50", "2"))};
  b.releasedPoints = amt("5");
  b.reservedPoints = amt("80");
  b.source = "corvane";
  b.taskId = kTaskId;
  return b;
}

// Several cases sit right at a limit. A second line of 76/3 makes the sum 75 1/3 against 75, a gap
// that rounding to whole points would hide. The long budget is 62 zeros followed by "100", so its
// value is still 100 and only its 65 characters are too many. An estimate of 201/2 is half a point
// over the budget.
TEST(ValidBilling, ReservationRules) {
  struct Case {
    std::string label;
    std::function<void(TaskBilling&)> edit;
    bool ok;
  } cases[] = {
      {"settled reservation", [](TaskBilling&) {}, true},
      {"open reservation",
       [](TaskBilling& b) {
         b = reservation();
         b.billingState = "reserved";
         // Amounts not known yet are removed, not set to zero: an actual amount of 0 would be a
         // claim that the lines sum to 0.
         b.actualPoints.reset();
         b.releasedPoints.reset();
         b.lines.clear();
       },
       true},
      {"released 6", [](TaskBilling& b) { b.releasedPoints = amt("6"); }, false},
      {"released without reserved", [](TaskBilling& b) { b.reservedPoints.reset(); }, false},
      {"released without actual",
       [](TaskBilling& b) {
         // The sum of no lines is 0 and passes, so the refusal comes from released points without
         // an actual amount.
         b.actualPoints.reset();
         b.lines.clear();
       },
       false},
      {"lines above the reservation",
       [](TaskBilling& b) {
         // The lines now sum to 50 + 25 + 6 = 81, above the 80 reserved but within the budget of
         // 100. The actual and released amounts are removed because either would bring in a
         // further comparison.
         b.actualPoints.reset();
         b.releasedPoints.reset();
         b.lines.push_back(line("evt-3", amt("6")));
       },
       false},
      {"lines below the actual amount", [](TaskBilling& b) { b.lines[1].points = amt("24"); }, false},
      {"lines a third of a point off", [](TaskBilling& b) { b.lines[1].points = amt("76", "3"); }, false},
      {"actual above reserved",
       [](TaskBilling& b) {
         // 75 is above 70. The released amount goes too, or the balance 75 + 5 against 70 would be
         // a second reason to refuse.
         b.reservedPoints = amt("70");
         b.releasedPoints.reset();
       },
       false},
      {"reserved above the budget",
       [](TaskBilling& b) {
         // 75 + 26 = 101 keeps the balance intact, which leaves the budget of 100 as the only
         // limit crossed.
         b.reservedPoints = amt("101");
         b.releasedPoints = amt("26");
       },
       false},
      {"estimate above the budget", [](TaskBilling& b) { b.estimatedPoints = amt("201", "2"); }, false},
      {"estimate unreadable", [](TaskBilling& b) { b.estimatedPoints = amt("1", "0"); }, false},
      {"budget 100.0 is the same budget", [](TaskBilling& b) { b.budgetPoints = "100.0"; }, true},
      {"budget zero", [](TaskBilling& b) { b.budgetPoints = "0.0"; }, false},
      {"budget of 65 characters", [](TaskBilling& b) { b.budgetPoints = std::string(62, '0') + "100"; },
       false},
      {"budget not decimal", [](TaskBilling& b) { b.budgetPoints = "1e2"; }, false},
      {"same event twice", [](TaskBilling& b) { b.lines[1].eventId = "evt-1"; }, false},
      {"unit minute", [](TaskBilling& b) { b.lines[0].unit = "minute"; }, false},
      {"every known unit",
       [](TaskBilling& b) {
         b.lines.clear();
         int n = 0;
         for (const char* unit : {"character", "voice_slot", "input_image", "video_token", "output_image",
                                  "output_layer", "billable_second"}) {
           // The counter gives each line its own event id, since a repeated one would be refused
           // whatever the unit.
           b.lines.push_back({"evt-" + std::to_string(++n), amt("0"), amt("1"), "rate", unit});
         }
         // The other lines carry 0 points, so this one alone brings the sum to the actual 75.
         b.lines[0].points = amt("75");
       },
       true},
      {"33 lines",
       [](TaskBilling& b) {
         b.lines.clear();
         // The event ids differ and the points still sum to 75, so only the count, one above the
         // limit of 32, is wrong.
         for (int i = 0; i < 33; ++i)
           b.lines.push_back(line("evt-" + std::to_string(i), amt(i == 0 ? "75" : "0")));
       },
       false},
      {"empty rate", [](TaskBilling& b) { b.lines[0].rateId.clear(); }, false},
      {"event with a space", [](TaskBilling& b) { b.lines[0].eventId = "evt 1"; }, false},
      {"quantity unreadable", [](TaskBilling& b) { b.lines[0].quantity = amt("1.5"); }, false},
      {"settled 75", [](TaskBilling& b) { b.settledPoints = amt("150", "2"); }, true},
      {"settled 3/2", [](TaskBilling& b) { b.settledPoints = amt("3", "2"); }, false},
      {"settled 2^53 - 1", [](TaskBilling& b) { b.settledPoints = amt("9007199254740991"); }, true},
      {"settled 2^53", [](TaskBilling& b) { b.settledPoints = amt("9007199254740992"); }, false},
      {"remainder 99/100", [](TaskBilling& b) { b.unbilledRemainderPoints = amt("99", "100"); }, true},
      {"remainder 1", [](TaskBilling& b) { b.unbilledRemainderPoints = amt("1"); }, false},
      {"consumption without the direct method",
       [](TaskBilling& b) {
         // This consumption would be accepted in a prepared direct record; here no method is set,
         // and that is enough to refuse it.
         b.directConsumption = DirectCreditConsumption{amt("3"), {}, {}, {}, kKey, "prepared"};
       },
       false},
      {"another source", [](TaskBilling& b) { b.source = "qiv"; }, false},
      {"another task", [](TaskBilling& b) { b.taskId = "tsk_" + std::string(32, 'f'); }, false},
      {"unknown state", [](TaskBilling& b) { b.billingState = "done"; }, false},
      {"another method", [](TaskBilling& b) { b.method = "points_reservation"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case keeps one edit from reaching the next.
    TaskBilling b = reservation();
    c.edit(b);
    EXPECT_EQ(validBilling(b, kTaskId), c.ok) << c.label;
  }
}

// Builds a record that passes for "prepared", "confirmed" or "carried". The base is the prepared
// form: an actual amount of 5/2, a consumption of 3, and no settled points, remainder or ledger
// members.
TaskBilling direct(std::string state) {
  TaskBilling b;
  b.billingState = "settling";
  b.budgetPoints = "100";
  b.estimatedPoints = amt("3");
  b.method = std::string(kDirectCredits);
  b.source = "corvane";
  b.taskId = kTaskId;
  b.actualPoints = amt("5", "2");
  DirectCreditConsumption d{amt("3"), {}, {}, {}, kKey, std::move(state)};
  // The branches test d.state because the parameter was moved from in the line above.
  if (d.state == "confirmed") {
    b.billingState = "settled";
    // Settled points must equal the consumption of 3, and the remainder of 1/2 stays below one
    // point.
    b.settledPoints = amt("3");
    b.unbilledRemainderPoints = amt("1", "2");
    d.ledgerEntryId = "e1";
    // The request id is repeated, just as consumptionRule builds the key it compares with.
    d.ledgerKey = "credit_consumption:" + kKey + ":" + kKey + ":credit_debit";
    d.createdAt = contracts::parseTimestamp("2026-01-02T03:04:05+08:00");
  } else if (d.state == "carried") {
    // With an actual amount of 1/3 nothing is settled or consumed, and 1/3 remains unbilled.
    b.billingState = "settled";
    b.actualPoints = amt("1", "3");
    b.settledPoints = amt("0");
    b.unbilledRemainderPoints = amt("1", "3");
    d.amount = amt("0");
  }
  b.directConsumption = std::move(d);
  return b;
}

// Starts from the prepared form and removes both the consumption and the actual amount, since an
// actual amount with no consumption is accepted only as a dropped charge.
TaskBilling unconsumed(std::string billingState) {
  TaskBilling b = direct("prepared");
  b.directConsumption.reset();
  b.actualPoints.reset();
  b.billingState = std::move(billingState);
  return b;
}

// The edits leave task id, source, budget and estimate valid, so validBilling and
// validDirectBilling must give the same answer for every case. The added reservation of 3 covers
// the actual 5/2, so it passes the general comparisons and is refused only by the direct rules.
TEST(ValidBilling, DirectMethodRules) {
  using Edit = std::function<void(TaskBilling&)>;
  const Edit none = [](TaskBilling&) {};
  // Turns an edit of the consumption into an edit of the record. The inner lambda copies f, which
  // would otherwise be gone once this one returns. It dereferences directConsumption, so it must
  // not be used with an unconsumed() base.
  const auto consumption = [](std::function<void(DirectCreditConsumption&)> f) {
    return [f](TaskBilling& b) { f(*b.directConsumption); };
  };
  struct Case {
    std::string label;
    TaskBilling base;
    Edit edit;
    bool ok;
  } cases[] = {
      {"prepared", direct("prepared"), none, true},
      {"prepared in review", direct("prepared"), [](TaskBilling& b) { b.billingState = "review"; }, true},
      {"prepared with a ledger key", direct("prepared"),
       consumption([](auto& d) { d.ledgerKey = "credit_consumption:k:k:credit_debit"; }), false},
      {"prepared with a ledger entry", direct("prepared"),
       consumption([](auto& d) { d.ledgerEntryId = "e1"; }), false},
      {"prepared with settled points", direct("prepared"), [](TaskBilling& b) { b.settledPoints = amt("3"); },
       false},
      {"prepared with a remainder", direct("prepared"),
       [](TaskBilling& b) { b.unbilledRemainderPoints = amt("1", "2"); }, false},
      {"prepared but settled", direct("prepared"), [](TaskBilling& b) { b.billingState = "settled"; }, false},
      {"prepared for nothing", direct("prepared"), consumption([](auto& d) { d.amount = amt("0"); }), false},
      {"prepared without an actual amount", direct("prepared"),
       [](TaskBilling& b) { b.actualPoints.reset(); }, false},
      {"amount not whole", direct("prepared"), consumption([](auto& d) { d.amount = amt("5", "2"); }), false},
      {"amount above 2^53 - 1", direct("prepared"),
       consumption([](auto& d) { d.amount = amt("9007199254740992"); }), false},
      {"request id of 15 characters", direct("prepared"),
       consumption([](auto& d) { d.requestId = std::string(15, 'r'); }), false},
      {"unknown consumption state", direct("prepared"), consumption([](auto& d) { d.state = "voided"; }),
       false},
      {"with a reservation", direct("prepared"), [](TaskBilling& b) { b.reservedPoints = amt("3"); }, false},
      {"with lines", direct("prepared"), [](TaskBilling& b) { b.lines = {line("evt-1", amt("3"))}; }, false},

      {"confirmed", direct("confirmed"), none, true},
      {"confirmed without a ledger key", direct("confirmed"),
       consumption([](auto& d) { d.ledgerKey.reset(); }), true},
      {"confirmed with another ledger key", direct("confirmed"),
       consumption([](auto& d) { d.ledgerKey = "credit_consumption:" + kKey + ":credit_debit"; }), false},
      {"confirmed without a ledger entry", direct("confirmed"),
       consumption([](auto& d) { d.ledgerEntryId.reset(); }), false},
      {"ledger entry of 256 bytes", direct("confirmed"),
       consumption([](auto& d) { d.ledgerEntryId = std::string(256, 'e'); }), true},
      {"ledger entry of 257 bytes", direct("confirmed"),
       consumption([](auto& d) { d.ledgerEntryId = std::string(257, 'e'); }), false},
      {"ledger entry with a line break", direct("confirmed"),
       consumption([](auto& d) { d.ledgerEntryId = "e\n1"; }), false},
      {"ledger entry with DEL", direct("confirmed"), consumption([](auto& d) { d.ledgerEntryId = "e\x7f"; }),
       false},
      {"ledger entry in Chinese", direct("confirmed"),
       consumption([](auto& d) { d.ledgerEntryId = "分录1"; }), true},
      {"confirmed without a time", direct("confirmed"), consumption([](auto& d) { d.createdAt.reset(); }),
       false},
      {"confirmed settling", direct("confirmed"), [](TaskBilling& b) { b.billingState = "settling"; }, false},
      {"confirmed settled 2 of 3", direct("confirmed"), [](TaskBilling& b) { b.settledPoints = amt("2"); },
       false},
      {"confirmed settled 6/2 of 3", direct("confirmed"),
       [](TaskBilling& b) { b.settledPoints = amt("6", "2"); }, true},
      {"confirmed without a remainder", direct("confirmed"),
       [](TaskBilling& b) { b.unbilledRemainderPoints.reset(); }, false},

      {"carried", direct("carried"), none, true},
      {"carried without an actual amount", direct("carried"), [](TaskBilling& b) { b.actualPoints.reset(); },
       false},
      {"carried with settled points", direct("carried"), [](TaskBilling& b) { b.settledPoints = amt("1"); },
       false},
      {"carried with an amount", direct("carried"), consumption([](auto& d) { d.amount = amt("1"); }), false},
      {"carried with a ledger entry", direct("carried"), consumption([](auto& d) { d.ledgerEntryId = "e1"; }),
       false},
      {"carried with a remainder of 1", direct("carried"),
       [](TaskBilling& b) { b.unbilledRemainderPoints = amt("1"); }, false},

      {"nothing charged yet", unconsumed("pending"), none, true},
      {"nothing charged but settled", unconsumed("settled"), none, false},
      {"nothing charged with a remainder", unconsumed("pending"),
       [](TaskBilling& b) { b.unbilledRemainderPoints = amt("1", "3"); }, false},
      {"charge dropped", unconsumed("released"),
       [](TaskBilling& b) {
         // A dropped charge needs both zeros together with the state "released".
         b.settledPoints = amt("0");
         b.actualPoints = amt("0");
       },
       true},
      {"charge dropped written 00", unconsumed("released"),
       [](TaskBilling& b) {
         b.settledPoints = amt("0");
         // The actual numerator must be the text "0" itself, so a second zero is enough to refuse
         // the record.
         b.actualPoints = amt("00");
       },
       false},
      {"charge dropped while settling", unconsumed("settling"),
       [](TaskBilling& b) {
         // The same two zeros as in the accepted case; only the billing state differs.
         b.settledPoints = amt("0");
         b.actualPoints = amt("0");
       },
       false},
      {"actual without a consumption", unconsumed("pending"),
       [](TaskBilling& b) { b.actualPoints = amt("1"); }, false},
  };
  for (const auto& c : cases) {
    // The edit needs a record it can change, and c is const, so it works on a copy.
    TaskBilling b = c.base;
    c.edit(b);
    EXPECT_EQ(validBilling(b, kTaskId), c.ok) << c.label;
    EXPECT_EQ(validDirectBilling(b), c.ok) << c.label;
  }
}

// The sample's JSON text with `from` replaced once by `to`.
std::string edited(const TaskBilling& b, std::string_view from, std::string_view to) {
  // Only the first match is replaced, so an edit of a line's points or quantity touches the first
  // line that has that text.
  std::string s = json::write(taskBillingValue(b));
  const auto at = s.find(from);
  // A sample that no longer contains the text is reported here; otherwise a case could go on with
  // unedited JSON. ASSERT_NE cannot be used in a function that returns a value.
  EXPECT_NE(at, std::string::npos) << from;
  // replace() throws when the position is npos, which would end the test before the other cases
  // run.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The cases edit text because a TaskBilling cannot hold a null, an unknown member or a repeated
// name. Where a member is removed, one neighbouring comma goes with it, so the text stays valid
// JSON and the missing member is what gets refused.
TEST(BillingFields, MemberSet) {
  const TaskBilling r = reservation();
  const TaskBilling d = direct("confirmed");
  // Has to match the writer's output exactly, denominator first and without spaces, or edited()
  // does not find it.
  const std::string reserved = R"("reservedPoints":{"denominator":"1","numerator":"80"})";
  struct Case {
    std::string label, raw;
    bool ok;
  } cases[] = {
      {"reservation", json::write(taskBillingValue(r)), true},
      {"direct", json::write(taskBillingValue(d)), true},
      {"reserved null", edited(r, reserved, R"("reservedPoints":null)"), false},
      {"reserved with a third member",
       edited(r, reserved, R"("reservedPoints":{"denominator":"1","numerator":"80","scale":"0"})"), false},
      {"no lines", edited(d, R"("lines":[],)", ""), false},
      {"lines null", edited(d, R"("lines":[])", R"("lines":null)"), false},
      {"no estimate", edited(d, R"("estimatedPoints":{"denominator":"1","numerator":"3"},)", ""), false},
      {"no task id", edited(d, R"(,"taskId":")" + kTaskId + "\"", ""), false},
      {"unknown member", edited(d, R"("lines":[])", R"("lines":[],"note":"")"), false},
      {"name in two cases", edited(d, R"("source":"corvane")", R"("source":"corvane","Source":"corvane")"),
       false},
      {"name in another case", edited(d, R"("source":)", R"("Source":)"), false},
      {"method null", edited(d, R"("method":"corvane_direct_credits")", R"("method":null)"), false},
      {"consumption null",
       [&] {
         // The base has no consumption, so the inserted null is the only directConsumption and the
         // case does not turn into one about repeated names.
         TaskBilling x = unconsumed("pending");
         return edited(x, R"("lines":[])", R"("directConsumption":null,"lines":[])");
       }(),
       false},
      {"ledger key null",
       edited(d, R"("ledgerKey":"credit_consumption:)" + kKey + ":" + kKey + R"(:credit_debit")",
              R"("ledgerKey":null)"),
       false},
      {"consumption member unknown", edited(d, R"("state":"confirmed")", R"("state":"confirmed","note":"")"),
       false},
      {"consumption without a request id", edited(d, R"("requestId":")" + kKey + "\",", ""), false},
      {"line points null", edited(r, R"("points":{"denominator":"1","numerator":"50"})", R"("points":null)"),
       false},
      {"line quantity as text",
       edited(r, R"("quantity":{"denominator":"1","numerator":"120"})", R"("quantity":"120")"), false},
      {"line without an event", edited(r, R"("eventId":"evt-1",)", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(billingFields(c.raw), c.ok) << c.label;
}

// The members are built in the order declared: client takes the server's address and the session,
// so both must come before it. They are destroyed in reverse, client before either.
class Billing : public ::testing::Test {
 protected:
  ScriptedServer server;
  FakeSession session;
  Client client{configFor(server.base()), session, noEnvironment()};
  platform::Context ctx;
};

TEST_F(Billing, ReadsAndChecksTheRecord) {
  const std::string record = json::write(taskBillingValue(reservation()));
  server.script({{200, R"({"data":)" + record + "}"}});
  auto got = client.Billing(ctx, kTaskId);
  ASSERT_TRUE(got);
  // Reading the record and writing it again must give the same text, which covers the reader and
  // the writer together.
  EXPECT_EQ(json::write(taskBillingValue(*got)), record);
  EXPECT_EQ(server.seen().back().target, "/v1/tasks/" + kTaskId + "/billing");

  // Each reply must end in one code. A 200 with unusable data gives UPSTREAM_INVALID, the 404
  // keeps the code from its body, and the 503 with CAPACITY_EXCEEDED comes out as
  // SERVICE_UNAVAILABLE.
  struct Case {
    std::string label;
    Reply reply;
    std::string code;
  } cases[] = {
      {"data and error",
       {200, R"({"data":)" + record + R"(,"error":{"code":"TASK_NOT_FOUND"}})"},
       "UPSTREAM_INVALID"},
      {"data null", {200, R"({"data":null})"}, "UPSTREAM_INVALID"},
      {"data and Data", {200, R"({"data":)" + record + R"(,"Data":)" + record + "}"}, "UPSTREAM_INVALID"},
      {"Data alone", {200, R"({"Data":)" + record + "}"}, "UPSTREAM_INVALID"},
      {"not found", {404, R"({"error":{"code":"TASK_NOT_FOUND"}})"}, "TASK_NOT_FOUND"},
      {"busy", {503, R"({"error":{"code":"CAPACITY_EXCEEDED"}})"}, "SERVICE_UNAVAILABLE"},
      {"reserved null",
       {200, R"({"data":)" +
                 edited(reservation(), R"("reservedPoints":{"denominator":"1","numerator":"80"})",
                        R"("reservedPoints":null)") +
                 "}"},
       "UPSTREAM_INVALID"},
      {"another task",
       [] {
         TaskBilling b = reservation();
         // The amounts still balance; the record is wrong only in naming a task other than the one
         // requested.
         b.taskId = "tsk_" + std::string(32, 'f');
         return Reply{200, data(taskBillingValue(b))};
       }(),
       "UPSTREAM_INVALID"},
  };
  for (const auto& c : cases) {
    server.script({c.reply});
    auto b = client.Billing(ctx, kTaskId);
    // Success counts as an empty code, so a reply accepted by mistake shows up as a mismatch under
    // its label.
    EXPECT_EQ(b ? "" : b.error().code, c.code) << c.label;
  }

  // No reply is scripted for this call: the capital letters make the id invalid, and Billing
  // returns before it sends a request.
  auto bad = client.Billing(ctx, "tsk_" + std::string(32, 'F'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INPUT_INVALID");
}

// Amounts still open must stay absent through the whole path, from the reply to the record and
// back to text, and not turn into zero or null.
TEST_F(Billing, LeavesOpenAmountsOut) {
  TaskBilling open = reservation();
  open.billingState = "reserved";
  open.actualPoints.reset();
  open.releasedPoints.reset();
  open.lines.clear();
  server.script({ok(taskBillingValue(open))});
  auto got = client.Billing(ctx, kTaskId);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->actualPoints);
  const std::string text = json::write(taskBillingValue(*got));
  EXPECT_EQ(text.find("actualPoints"), std::string::npos);
  EXPECT_EQ(text.find("releasedPoints"), std::string::npos);
  // The list is different: when empty it is still written, because the member is required.
  EXPECT_NE(text.find(R"("lines":[])"), std::string::npos);
}

}  // namespace
}  // namespace kelto::tasks

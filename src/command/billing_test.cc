/*
 * Pins down the exact Chinese text made from amounts, voice quotes and charge records, mostly by
 * comparing whole strings. Small builders return a fresh sample record on every call, and a test
 * then changes only the fields its case is about, so a change made for one case does not leak into
 * another. The charge-record cases cover two layouts, the plain reservation and the direct-credit
 * form that appears once the record's method is set. The last test ties the emitter to the same
 * text and to its exit status.
 */
#include "command/billing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/fakes.h"

namespace kelto::command {
namespace {

// The rows 2/6 and 007/0010 show that common factors and leading zeros drop out before the form is
// chosen: they print as 1/3 and 0.7. The powers of ten sit on either side of the 18-decimal limit:
// 1/10^18 still prints as a decimal, while 1/10^19 would need 19 places and stays a fraction. The
// last five rows cannot be read as amounts: a zero denominator, an empty part, a decimal point, a
// sign and a space.
TEST(ExactText, ShortestExactDecimalOrFraction) {
  struct Case {
    std::string numerator, denominator, want;
  } cases[] = {
      {"1", "8", "0.125"},
      {"1", "3", "1/3"},
      {"10", "20", "0.5"},
      {"5", "2", "2.5"},
      {"100", "1", "100"},
      {"0", "7", "0"},
      {"007", "0010", "0.7"},
      {"2", "6", "1/3"},
      {"12345", "100", "123.45"},
      {"1", "1" + std::string(18, '0'), "0.000000000000000001"},
      {"1", "1" + std::string(19, '0'), "1/1" + std::string(19, '0')},
      {"3", "1" + std::string(19, '0'), "3/1" + std::string(19, '0')},
      {"1", "0", "待确认"},
      {"", "1", "待确认"},
      {"1.5", "1", "待确认"},
      {"-1", "2", "待确认"},
      {"1", " 2", "待确认"},
  };
  for (const auto& c : cases) {
    // The aggregate takes the denominator first, the reverse of the row's order; passed the other
    // way round, 5/2 would print as 0.4.
    EXPECT_EQ(exactText({c.denominator, c.numerator}), c.want) << c.numerator << "/" << c.denominator;
  }
}

// A text that does not parse fails the test here but does not stop it, so the fallback timestamp
// keeps the code from reading an empty result.
contracts::Timestamp at(std::string_view text) {
  auto t = contracts::parseTimestamp(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(contracts::Timestamp{});
}

// Takes the numerator first, as a fraction is spoken, and swaps the parts into the field order of
// ExactAmount. With the default denominator, amount("80") is the whole number 80.
contracts::ExactAmount amount(std::string numerator, std::string denominator = "1") {
  return {std::move(denominator), std::move(numerator)};
}

// The estimate of 161/2, or 80.5, equals the sum of the two lines, 60.5 and 20, only when the slot
// is included. Without it the estimate stays the same, so that variant serves for checking
// wording, not totals.
contracts::Quote voiceQuote(bool slot) {
  contracts::Quote q;
  q.id = "quo_" + std::string(32, 'a');
  q.modelId = "seed-icl-2.0";
  q.budgetPoints = "100.50";
  q.estimatedPoints = amount("161", "2");
  // The fraction of a second and the offset are there on purpose: the expected text drops .75 but
  // keeps +08:00 instead of converting to UTC.
  q.expiresAt = at("2026-10-24T16:10:00.75+08:00");
  // The values are points, quantity, rate, yuan and unit. Here 121/2 points shows as 60.5 and
  // 121/200 yuan as 0.605; the rate's name does not appear in the quote's text.
  q.lines.push_back({amount("121", "2"), "120", "rate-char", amount("121", "200"), "character"});
  if (slot) q.lines.push_back({amount("20"), "1", "rate-slot", amount("1", "5"), "voice_slot"});
  return q;
}

TEST(VoiceQuoteText, SlotAndCharacterLines) {
  EXPECT_EQ(voiceQuoteText(voiceQuote(true)),
            "个人音色正式合成报价：quo_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "授权预算：100.50 积分\n"
            "费用上界：80.5 积分\n"
            "有效期：2026-10-24T16:10:00+08:00\n"
            "合成字符预算：120 character · 60.5 积分（人民币 0.605 元）\n"
            "首次正式使用槽位：1 voice_slot · 20 积分（人民币 0.2 元）\n"
            "本报价包含首次正式使用的槽位费用；正式合成会激活音色，激活后不能重训。\n"
            "报价不会提交合成或扣款；字符是预算上界，最终按原任务可信用量结算。\n"
            "用 --json 保存完整原报价，再以 tasks create --input @quote.json --idempotency-key <固定原编号> "
            "提交。\n");
  // The newlines around the first phrase require it to be a line of its own. The semicolon in the
  // second search matters: the sentence without a slot also contains 槽位费用, but follows it with a
  // comma.
  const std::string noSlot = voiceQuoteText(voiceQuote(false));
  EXPECT_NE(noSlot.find("\n本报价不含新槽位费用，仅包含此次合成字符预算。\n"), std::string::npos);
  EXPECT_EQ(noSlot.find("槽位费用；"), std::string::npos);
  EXPECT_EQ(noSlot.find("首次正式使用槽位："), std::string::npos);
}

// With no method set this takes the reservation layout, and the reserved, actual and released
// amounts start out absent, so a case that leaves them alone expects 待确认.
tasks::TaskBilling billing() {
  tasks::TaskBilling b;
  b.taskId = "tsk_" + std::string(32, 'b');
  b.source = "corvane";
  b.billingState = "reserved";
  b.budgetPoints = "100";
  b.estimatedPoints = amount("80");
  return b;
}

// The ledger entry, key and time stay unset; a case that expects ledger lines must fill them in.
tasks::DirectCreditConsumption consumption(std::string state) {
  tasks::DirectCreditConsumption c;
  c.amount = amount("3");
  c.requestId = "req_0123456789abcdef";
  c.state = std::move(state);
  return c;
}

TEST(TaskBillingText, Forms) {
  const std::string head =
      "任务：tsk_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n费用来源：Corvane\n费用状态：%s\n授权预算：100 积分\n"
      "提交估算：80 积分\n";
  // Puts the state into a copy of the shared header by replacing the two characters of the marker,
  // so the state is expected in the text exactly as the record holds it.
  const auto header = [&](std::string_view state) {
    std::string h = head;
    h.replace(h.find("%s"), 2, state);
    return h;
  };

  struct Case {
    std::string name;
    tasks::TaskBilling record;
    std::string want;
  };
  std::vector<Case> cases;

  // An open reservation: only the reserved amount is known.
  auto open = billing();
  open.reservedPoints = amount("80");
  cases.push_back(
      {"reserved only", open, header("reserved") + "已预留：80 积分\n实际结算：待确认\n已释放：待确认\n"});

  // The amounts balance: 75.5 settled and 4.5 released make up the 80 reserved. A line holds its
  // event, points, quantity, rate and unit, but prints the rate first and the event last. The
  // quantity 1/3 shows that quantities also fall back to a fraction.
  auto settled = billing();
  settled.billingState = "settled";
  settled.reservedPoints = amount("80");
  settled.actualPoints = amount("151", "2");
  settled.releasedPoints = amount("9", "2");
  settled.lines.push_back({"evt-1", amount("151", "2"), amount("1", "3"), "rate.a", "output_image"});
  settled.lines.push_back({"evt-2", amount("0"), amount("0"), "rate.b", "character"});
  cases.push_back({"settled reservation", settled,
                   header("settled") + "已预留：80 积分\n实际结算：75.5 积分\n已释放：4.5 积分\n"
                                       "费用项：rate.a · 1/3 output_image · 75.5 积分 · evt-1\n"
                                       "费用项：rate.b · 0 character · 0 积分 · evt-2\n"});

  // An amount that cannot be read is shown as open, never as a number.
  auto unreadable = billing();
  unreadable.actualPoints = amount("1", "0");
  cases.push_back(
      {"unreadable", unreadable, header("reserved") + "已预留：待确认\n实际结算：待确认\n已释放：待确认\n"});

  // The cost of 2.5, the settled 3 and the remainder of 0.5 all differ, so printing one in
  // another's place would change the text.
  auto confirmed = billing();
  confirmed.billingState = "settled";
  confirmed.method = std::string(tasks::kDirectCredits);
  confirmed.actualPoints = amount("5", "2");
  confirmed.settledPoints = amount("3");
  confirmed.unbilledRemainderPoints = amount("1", "2");
  confirmed.directConsumption = consumption("confirmed");
  confirmed.directConsumption->ledgerEntryId = "e1";
  confirmed.directConsumption->ledgerKey =
      "credit_consumption:req_0123456789abcdef:req_0123456789abcdef:credit_debit";
  confirmed.directConsumption->createdAt = at("2026-10-24T08:00:00.5Z");
  const std::string confirmedBody =
      "费用方式：Corvane 通用积分消费\n原消费编号：req_0123456789abcdef\n消费状态：已确认\n本次入账请求：3 "
      "积分\n";
  cases.push_back(
      {"direct confirmed", confirmed,
       header("settled") + confirmedBody +
           "Corvane 账本分录：e1\n"
           "账本关联键：credit_consumption:req_0123456789abcdef:req_0123456789abcdef:credit_debit\n"
           "平台记录时间：2026-10-24T08:00:00Z\n"
           "本次费用：2.5 积分\n本次入账积分：3 积分\n累计未入账小额费用：0.5 积分\n"});

  // Without the ledger key the ledger lines are left out as a whole.
  auto noKey = confirmed;
  // The entry id and the record time are still set in this copy, so the missing key alone must be
  // what removes all three ledger lines.
  noKey.directConsumption->ledgerKey.reset();
  cases.push_back({"direct confirmed without key", noKey,
                   header("settled") + confirmedBody +
                       "本次费用：2.5 积分\n本次入账积分：3 积分\n累计未入账小额费用：0.5 积分\n"});

  // The consumption asks for 3 points, but settledPoints is absent: the request line shows 3 while
  // the settled line must stay 待确认 and not borrow the requested amount.
  auto prepared = billing();
  prepared.billingState = "settling";
  prepared.method = std::string(tasks::kDirectCredits);
  prepared.actualPoints = amount("5", "2");
  prepared.directConsumption = consumption("prepared");
  cases.push_back(
      {"direct prepared", prepared,
       header("settling") +
           "费用方式：Corvane 通用积分消费\n原消费编号：req_0123456789abcdef\n消费状态：待确认\n"
           "本次入账请求：3 积分\n本次费用：2.5 积分\n本次入账积分：待确认\n累计未入账小额费用：待确认\n"});

  // A settled amount of 0 is a known value and prints as 0 积分, unlike an absent one. The whole
  // cost of 1/3 is carried over as the remainder.
  auto carried = billing();
  carried.billingState = "settled";
  carried.method = std::string(tasks::kDirectCredits);
  carried.actualPoints = amount("1", "3");
  carried.settledPoints = amount("0");
  carried.unbilledRemainderPoints = amount("1", "3");
  carried.directConsumption = consumption("carried");
  carried.directConsumption->amount = amount("0");
  cases.push_back({"direct carried", carried,
                   header("settled") +
                       "费用方式：Corvane 通用积分消费\n原消费编号：req_0123456789abcdef\n"
                       "消费状态：小额累计，本次未调用扣款\n本次入账请求：0 积分\n"
                       "本次费用：1/3 积分\n本次入账积分：0 积分\n累计未入账小额费用：1/3 积分\n"});

  // With the direct method but no consumption, one sentence replaces the request's number, state
  // and amount, and the three totals remain as open amounts.
  auto none = billing();
  none.billingState = "pending";
  none.method = std::string(tasks::kDirectCredits);
  cases.push_back({"direct without consumption", none,
                   header("pending") +
                       "费用方式：Corvane 通用积分消费\n尚未形成 Corvane 消费记录\n"
                       "本次费用：待确认\n本次入账积分：待确认\n累计未入账小额费用：待确认\n"});

  for (const auto& c : cases) EXPECT_EQ(taskBillingText(c.record), c.want) << c.name;
}

TEST(EmitTaskBilling, OneWriteAndItsStatus) {
  fakes::Capture out, err;
  EXPECT_EQ(emitTaskBilling(out, err, billing()), 0);
  EXPECT_EQ(out.text, taskBillingText(billing()));
  EXPECT_EQ(err.text, "");
  // A stream that refuses writes must give status 1; what then goes to the error stream is not
  // checked here.
  fakes::Capture broken;
  broken.broken = true;
  EXPECT_EQ(emitTaskBilling(broken, err, billing()), 1);
}

}  // namespace
}  // namespace kelto::command

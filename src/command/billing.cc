/*
 * Turns billing data into the Chinese text shown to the user: a quote for a personal voice, and
 * the costs of a task. Amounts arrive as numerator and denominator digits and pass through
 * exactText, which works on whole numbers and so never rounds. An amount that cannot be read
 * becomes a fixed marker instead of a number. Each text is built completely before emitTaskBilling
 * writes it in one call.
 */
#include "command/billing.h"

#include <algorithm>

namespace kelto::command {

namespace {

// The most decimal places tried before an amount is shown as a fraction.
constexpr int kMaxDecimals = 18;
constexpr std::string_view kOpen = "待确认";

// A row amount: the exact points, or "待确认" when absent or unreadable.
std::string pointsOrOpen(const std::optional<contracts::ExactAmount>& a) {
  if (!a) return std::string(kOpen);
  std::string text = exactText(*a);
  // The marker stands without a unit. A readable amount holds only digits, a point or a slash, so
  // it cannot equal the marker.
  return text == kOpen ? text : text + " 积分";
}

std::string consumptionState(const std::string& state) {
  if (state == "prepared") return "待确认";
  if (state == "confirmed") return "已确认";
  if (state == "carried") return "小额累计，本次未调用扣款";
  // A state not listed above is shown as received, so it stays visible to the user.
  return state;
}

void row(std::string& out, std::string_view label, const std::optional<contracts::ExactAmount>& a) {
  out += label;
  out += "：";
  out += pointsOrOpen(a);
  out += '\n';
}

}  // namespace

// Gives the shortest exact decimal, or a reduced fraction when 18 places are not enough: 6/4 gives
// "1.5" and 1/3 stays "1/3".
std::string exactText(const contracts::ExactAmount& amount) {
  auto n = contracts::digitsValue(amount.numerator);
  auto d = contracts::digitsValue(amount.denominator);
  // A zero denominator has to be caught before the Rational is built, because constructing one
  // from it throws.
  if (!n || !d || d->is_zero()) return std::string(kOpen);
  const contracts::Rational value(*n, *d);
  const contracts::Integer& num = boost::multiprecision::numerator(value);
  const contracts::Integer& den = boost::multiprecision::denominator(value);
  // A decimal with p places is exact exactly when the reduced denominator divides 10^p.
  contracts::Integer scale = 1;
  // Places are tried upwards, so the first match has no trailing zeros. For 1/40 the scale 1000 is
  // the first that 40 divides, and the digits are 1 * 25.
  for (int p = 0; p <= kMaxDecimals; ++p, scale *= 10) {
    if (scale % den != 0) continue;
    std::string digits = contracts::Integer(num * (scale / den)).str();
    if (p == 0) return digits;
    const auto places = static_cast<std::size_t>(p);
    // Pads so that a digit stands before the point: "25" with 3 places becomes "0025" and then
    // "0.025".
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    digits.insert(digits.size() - places, 1, '.');
    return digits;
  }
  return num.str() + "/" + den.str();
}

std::string voiceQuoteText(const contracts::Quote& q) {
  std::string out;
  out += "个人音色正式合成报价：" + q.id + "\n";
  out += "授权预算：" + q.budgetPoints + " 积分\n";
  out += "费用上界：" + exactText(q.estimatedPoints) + " 积分\n";
  out += "有效期：" + contracts::timestampText(q.expiresAt, false) + "\n";
  for (const contracts::QuoteLine& l : q.lines) {
    // Any unit other than voice_slot is labelled as the character budget.
    out += l.unit == "voice_slot" ? "首次正式使用槽位" : "合成字符预算";
    out += "：" + l.quantity + " " + l.unit + " · " + exactText(l.points) + " 积分（人民币 " +
           exactText(l.saleCNY) + " 元）\n";
  }
  // One slot line anywhere in the quote selects the notice that synthesis activates the voice and
  // rules out retraining.
  const bool slot = std::any_of(q.lines.begin(), q.lines.end(),
                                [](const contracts::QuoteLine& l) { return l.unit == "voice_slot"; });
  out += slot ? "本报价包含首次正式使用的槽位费用；正式合成会激活音色，激活后不能重训。\n"
              : "本报价不含新槽位费用，仅包含此次合成字符预算。\n";
  out += "报价不会提交合成或扣款；字符是预算上界，最终按原任务可信用量结算。\n";
  out +=
      "用 --json 保存完整原报价，再以 tasks create --input @quote.json --idempotency-key <固定原编号> "
      "提交。\n";
  return out;
}

std::string taskBillingText(const tasks::TaskBilling& b) {
  std::string out;
  out += "任务：" + b.taskId + "\n";
  out += "费用来源：Corvane\n";
  out += "费用状态：" + b.billingState + "\n";
  out += "授权预算：" + b.budgetPoints + " 积分\n";
  out += "提交估算：" + exactText(b.estimatedPoints) + " 积分\n";
  // The method selects the layout: direct consumption with its ledger record, or amounts reserved,
  // settled and released.
  const bool direct = b.method == tasks::kDirectCredits;
  if (direct) {
    out += "费用方式：Corvane 通用积分消费\n";
    if (const auto& c = b.directConsumption) {
      out += "原消费编号：" + c->requestId + "\n";
      out += "消费状态：" + consumptionState(c->state) + "\n";
      out += "本次入账请求：" + exactText(c->amount) + " 积分\n";
      // Ledger details appear only for a confirmed consumption that carries all three optional
      // values, since each is dereferenced below.
      if (c->state == "confirmed" && c->ledgerEntryId && c->ledgerKey && c->createdAt) {
        out += "Corvane 账本分录：" + *c->ledgerEntryId + "\n";
        out += "账本关联键：" + *c->ledgerKey + "\n";
        out += "平台记录时间：" + contracts::timestampText(*c->createdAt, false) + "\n";
      }
    } else {
      out += "尚未形成 Corvane 消费记录\n";
    }
    // These rows print even when the amount is absent, so the user sees that it is still open.
    row(out, "本次费用", b.actualPoints);
    row(out, "本次入账积分", b.settledPoints);
    row(out, "累计未入账小额费用", b.unbilledRemainderPoints);
  } else {
    row(out, "已预留", b.reservedPoints);
    row(out, "实际结算", b.actualPoints);
    row(out, "已释放", b.releasedPoints);
  }
  for (const tasks::TaskBillingLine& l : b.lines) {
    out += "费用项：" + l.rateId + " · " + exactText(l.quantity) + " " + l.unit + " · " +
           exactText(l.points) + " 积分 · " + l.eventId + "\n";
  }
  return out;
}

int emitTaskBilling(platform::Output& out, platform::Output& /*err*/, const tasks::TaskBilling& billing) {
  // The result serves as the exit status: 1 when the text could not be written.
  return out.write(taskBillingText(billing)) ? 0 : 1;
}

}  // namespace kelto::command

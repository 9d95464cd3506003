/*
 * Checks, reads and writes the charge record of a task. An answer goes through three stages:
 * billingFields judges the member set of the raw text, readTaskBilling turns the parsed value into
 * a TaskBilling, and validBilling checks its amounts against each other in exact fractions. The
 * first stage is separate because the reader maps an absent and a null optional member to the same
 * empty value, so the difference can only be judged before it. validBilling then splits by method:
 * a direct record goes to validDirectBilling, while a record without a method has its lines
 * summed.
 */
#include "tasks/billing.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "json/binding.h"
#include "tasks/patterns.h"
#include "tasks/quotes.h"
#include "tasks/record_io.h"

namespace kelto::tasks {

namespace {

using contracts::ExactAmount;
using contracts::Rational;

// billingFields refuses a record with a name outside this list, so a member added to TaskBilling
// has to be added here as well as to readTaskBilling and taskBillingValue.
constexpr std::array<std::string_view, 13> kBillingFields = {
    "actualPoints", "billingState", "budgetPoints",           "directConsumption", "estimatedPoints",
    "lines",        "method",       "releasedPoints",         "reservedPoints",    "settledPoints",
    "source",       "taskId",       "unbilledRemainderPoints"};
constexpr std::array<std::string_view, 6> kDirectFields = {"amount",    "createdAt", "ledgerEntryId",
                                                           "ledgerKey", "requestId", "state"};
// The members written as a numerator and denominator. budgetPoints is left out because it is
// decimal text; estimatedPoints is the only one here that must be present.
constexpr std::array<std::string_view, 6> kAmountMembers = {
    "estimatedPoints", "reservedPoints",          "actualPoints",
    "settledPoints",   "unbilledRemainderPoints", "releasedPoints"};

constexpr std::size_t kMaxDecimal = 64;
constexpr std::size_t kMaxLines = 32;
constexpr std::size_t kMaxLedgerEntry = 256;
// 2^53 - 1, what the ledger can hold. Made on first use: a rational at namespace scope would be built
// and destroyed at every start, billing or not.
const Rational& maxWholePoints() {
  static const Rational max(9007199254740991LL);
  return max;
}

using Members = json::MembersByName;

// An empty map passes, so this only limits the names; presentNonNull has to ask for the required
// ones.
template <std::size_t N>
bool namesAmong(const Members& m, const std::array<std::string_view, N>& names) {
  return std::all_of(m.begin(), m.end(), [&](const auto& kv) {
    return std::find(names.begin(), names.end(), kv.first) != names.end();
  });
}

bool presentNonNull(const Members& m, std::initializer_list<std::string_view> names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) {
    auto it = m.find(n);
    return it != m.end() && !it->second->isNull();
  });
}

// Null when present: an open value is left out, never written as null.
bool nullWhenPresent(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it != m.end() && it->second->isNull();
}

// With exactly two members and both names found, there is no room for a third, so the size test
// replaces a list of permitted names. An amount with only a numerator is refused.
bool amountShape(const json::Value& v) {
  auto m = json::membersByName(v);
  return m && m->size() == 2 && presentNonNull(*m, {"numerator", "denominator"});
}

// presentNonNull must stay ahead of the at() calls, which would throw on a missing name.
bool lineShape(const json::Value& v) {
  auto m = json::membersByName(v);
  return m && presentNonNull(*m, {"rateId", "unit", "quantity", "points", "eventId"}) &&
         amountShape(*m->at("quantity")) && amountShape(*m->at("points"));
}

// The ledger members may be absent but not null. Which of them a given state needs is decided
// later, by consumptionRule.
bool consumptionShape(const json::Value& v) {
  auto m = json::membersByName(v);
  if (!m || !namesAmong(*m, kDirectFields) || !presentNonNull(*m, {"requestId", "state", "amount"}))
    return false;
  if (!amountShape(*m->at("amount"))) return false;
  return !nullWhenPresent(*m, "ledgerEntryId") && !nullWhenPresent(*m, "ledgerKey") &&
         !nullWhenPresent(*m, "createdAt");
}

// Absent and invalid amounts both come back as nullopt, so a caller that must tell them apart has
// to test the optional itself.
std::optional<Rational> value(const std::optional<ExactAmount>& a) {
  if (!a) return std::nullopt;
  return contracts::exactAmount(*a);
}

// Boost keeps a rational in lowest terms, so a denominator of 1 means a whole number: 6/3 is held
// as 2 and passes, 5/2 does not.
bool whole(const Rational& r) {
  return boost::multiprecision::denominator(r) == 1;
}

// Absent, or a valid whole amount the ledger can hold.
bool settledRule(const std::optional<ExactAmount>& settled) {
  if (!settled) return true;
  auto v = contracts::exactAmount(*settled);
  return v && whole(*v) && *v <= maxWholePoints();
}

// Absent, or a valid fraction of one point.
bool remainderRule(const std::optional<ExactAmount>& remainder) {
  if (!remainder) return true;
  auto v = contracts::exactAmount(*remainder);
  return v && *v < 1;
}

// Accepts 1 to 256 bytes without ASCII control characters. The cast matters where char is signed:
// a UTF-8 byte such as 0xE4 would otherwise be negative, count as below 0x20 and be refused.
bool ledgerEntryText(std::string_view s) {
  return !s.empty() && s.size() <= kMaxLedgerEntry && std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Ties a consumption to the record around it. The amount must be whole and the actual points known
// in every state; after that each state has its own set of members that must be present or absent,
// and an unknown state is refused.
bool consumptionRule(const TaskBilling& b, const DirectCreditConsumption& d) {
  auto amount = contracts::exactAmount(d.amount);
  if (!amount || !whole(*amount) || *amount > maxWholePoints() || !idempotencyKey(d.requestId)) return false;
  if (!b.actualPoints) return false;
  const bool noLedger = !d.ledgerEntryId && !d.ledgerKey && !d.createdAt;
  auto settled = value(b.settledPoints);
  // Prepared means the debit has no result yet: a positive amount, but no ledger data, settled
  // points or remainder.
  if (d.state == "prepared") {
    return *amount > 0 && noLedger && !b.settledPoints && !b.unbilledRemainderPoints &&
           (b.billingState == "settling" || b.billingState == "review");
  }
  if (d.state == "confirmed") {
    // The request id appears twice in the key: for "abc" it is
    // "credit_consumption:abc:abc:credit_debit". The key itself may be absent, but one that is
    // present must match exactly.
    const std::string key = "credit_consumption:" + d.requestId + ":" + d.requestId + ":credit_debit";
    return *amount > 0 && settled && *settled == *amount && b.unbilledRemainderPoints &&
           b.billingState == "settled" && d.ledgerEntryId && ledgerEntryText(*d.ledgerEntryId) &&
           (!d.ledgerKey || *d.ledgerKey == key) && d.createdAt && !d.createdAt->zero();
  }
  // Carried is the case without a debit: amount and settled points are both zero, so there is no
  // ledger entry to name, yet the remainder must be present.
  if (d.state == "carried") {
    return *amount == 0 && noLedger && settled && *settled == 0 && b.unbilledRemainderPoints &&
           b.billingState == "settled";
  }
  return false;
}

std::optional<TaskBillingLine> readLine(const json::Value& v) {
  json::Fields f(v, json::Mode::Strict);
  return f.result(TaskBillingLine{
      .eventId = f.text("eventId"),
      .points = f.read("points", contracts::readExactAmount),
      .quantity = f.read("quantity", contracts::readExactAmount),
      .rateId = f.text("rateId"),
      .unit = f.text("unit"),
  });
}

std::optional<DirectCreditConsumption> readConsumption(const json::Value& v) {
  json::Fields f(v, json::Mode::Strict);
  // The reads run while the argument is being built, so result() is called only after all of them
  // have been made.
  return f.result(DirectCreditConsumption{
      .amount = f.read("amount", contracts::readExactAmount),
      .createdAt = f.optional("createdAt", readTimestamp),
      .ledgerEntryId = f.optional("ledgerEntryId", json::readString),
      .ledgerKey = f.optional("ledgerKey", json::readString),
      .requestId = f.text("requestId"),
      .state = f.text("state"),
  });
}

json::Value lineValue(const TaskBillingLine& l) {
  json::Value v = json::Value::object();
  v.add("eventId", json::Value::string(l.eventId))
      .add("points", contracts::exactAmountValue(l.points))
      .add("quantity", contracts::exactAmountValue(l.quantity))
      .add("rateId", json::Value::string(l.rateId))
      .add("unit", json::Value::string(l.unit));
  return v;
}

// Open values are left out rather than written as null, because consumptionShape refuses a null
// ledger member.
json::Value consumptionValue(const DirectCreditConsumption& d) {
  json::Value v = json::Value::object();
  v.add("amount", contracts::exactAmountValue(d.amount));
  if (d.createdAt) v.add("createdAt", timeValue(*d.createdAt));
  if (d.ledgerEntryId) v.add("ledgerEntryId", json::Value::string(*d.ledgerEntryId));
  if (d.ledgerKey) v.add("ledgerKey", json::Value::string(*d.ledgerKey));
  v.add("requestId", json::Value::string(d.requestId)).add("state", json::Value::string(d.state));
  return v;
}

void addAmount(json::Value& v, std::string name, const std::optional<ExactAmount>& a) {
  if (a) v.add(std::move(name), contracts::exactAmountValue(*a));
}

}  // namespace

// The lines array is written even when empty, since billingFields requires the member. The calls
// follow the declaration order of TaskBilling, which is the order of the output.
json::Value taskBillingValue(const TaskBilling& b) {
  json::Value lines = json::Value::array();
  for (const TaskBillingLine& l : b.lines) lines.push(lineValue(l));
  json::Value v = json::Value::object();
  addAmount(v, "actualPoints", b.actualPoints);
  v.add("billingState", json::Value::string(b.billingState))
      .add("budgetPoints", json::Value::string(b.budgetPoints));
  if (b.directConsumption) v.add("directConsumption", consumptionValue(*b.directConsumption));
  v.add("estimatedPoints", contracts::exactAmountValue(b.estimatedPoints)).add("lines", std::move(lines));
  if (b.method) v.add("method", json::Value::string(*b.method));
  addAmount(v, "releasedPoints", b.releasedPoints);
  addAmount(v, "reservedPoints", b.reservedPoints);
  addAmount(v, "settledPoints", b.settledPoints);
  v.add("source", json::Value::string(b.source)).add("taskId", json::Value::string(b.taskId));
  addAmount(v, "unbilledRemainderPoints", b.unbilledRemainderPoints);
  return v;
}

std::optional<TaskBilling> readTaskBilling(const json::Value* v) {
  // No value gives an empty record, not a failure. Such a record cannot pass validBilling, because
  // its source is empty.
  if (v == nullptr || v->isNull()) return TaskBilling{};
  json::Fields f(*v, json::Mode::Strict);
  const auto amount = contracts::readExactAmount;
  return f.result(TaskBilling{
      .actualPoints = f.optional("actualPoints", amount),
      .billingState = f.text("billingState"),
      .budgetPoints = f.text("budgetPoints"),
      .directConsumption = f.optional("directConsumption", readConsumption),
      .estimatedPoints = f.read("estimatedPoints", amount),
      .lines = f.list("lines", readLine),
      .method = f.optional("method", json::readString),
      .releasedPoints = f.optional("releasedPoints", amount),
      .reservedPoints = f.optional("reservedPoints", amount),
      .settledPoints = f.optional("settledPoints", amount),
      .source = f.text("source"),
      .taskId = f.text("taskId"),
      .unbilledRemainderPoints = f.optional("unbilledRemainderPoints", amount),
  });
}

bool billingFields(std::string_view raw) {
  // This runs on the text itself, ahead of parsing, because a map by name cannot show that a name
  // was repeated.
  if (!unambiguousBillingJSON(raw)) return false;
  auto doc = json::parse(raw);
  if (!doc) return false;
  auto m = json::membersByName(*doc);
  if (!m || !namesAmong(*m, kBillingFields) ||
      !presentNonNull(*m, {"taskId", "source", "billingState", "budgetPoints", "estimatedPoints", "lines"})) {
    return false;
  }
  // An absent amount passes here; one that is present must be complete.
  for (std::string_view name : kAmountMembers) {
    auto it = m->find(name);
    if (it != m->end() && !amountShape(*it->second)) return false;
  }
  if (nullWhenPresent(*m, "method")) return false;
  if (auto it = m->find("directConsumption"); it != m->end() && !consumptionShape(*it->second)) return false;
  const json::Value& lines = *m->at("lines");
  return lines.isArray() && std::all_of(lines.items().begin(), lines.items().end(), lineShape);
}

// Expects to be used for the direct method only, as it does not look at the method itself. With a
// consumption the state rules decide; without one the record must show no charge.
bool validDirectBilling(const TaskBilling& b) {
  if (b.reservedPoints || b.releasedPoints || !b.lines.empty()) return false;
  if (!settledRule(b.settledPoints) || !remainderRule(b.unbilledRemainderPoints)) return false;
  if (b.actualPoints && !contracts::exactAmount(*b.actualPoints)) return false;
  if (b.directConsumption) return consumptionRule(b, *b.directConsumption);
  if (b.unbilledRemainderPoints) return false;
  // Nothing charged yet, or the charge dropped.
  if (!b.settledPoints && !b.actualPoints) return b.billingState != "settled";
  // The dropped charge: settled and actual points are both present and zero, and the state is
  // "released".
  auto settled = value(b.settledPoints);
  return settled && *settled == 0 && b.actualPoints && b.actualPoints->numerator == "0" &&
         b.billingState == "released";
}

// Starts with identity and size, then checks each amount against the budget, then the amounts
// against each other. The method decides last whether lines or a consumption must explain the
// charge.
bool validBilling(const TaskBilling& b, std::string_view taskId) {
  static constexpr std::array<std::string_view, 6> kStates = {"pending", "reserved", "settling",
                                                              "settled", "released", "review"};
  static constexpr std::array<std::string_view, 7> kUnits = {"character",      "voice_slot",   "input_image",
                                                             "video_token",    "output_image", "output_layer",
                                                             "billable_second"};
  if (b.taskId != taskId || b.source != "corvane" ||
      std::find(kStates.begin(), kStates.end(), b.billingState) == kStates.end()) {
    return false;
  }
  // Both limits come before the exact arithmetic, so its work stays bounded for an oversized
  // record.
  if (b.budgetPoints.size() > kMaxDecimal || b.lines.size() > kMaxLines) return false;
  auto budget = contracts::exactDecimal(b.budgetPoints);
  if (!budget || *budget <= 0) return false;
  auto estimated = contracts::exactAmount(b.estimatedPoints);
  if (!estimated || *estimated > *budget) return false;

  std::optional<Rational> reserved, actual, released;
  // Each pair links an optional amount to the local that takes its value. An invalid amount
  // returns at once, so after the loop an empty local means the amount was absent.
  for (auto [amount, out] : {std::pair{&b.reservedPoints, &reserved}, std::pair{&b.actualPoints, &actual},
                             std::pair{&b.releasedPoints, &released}}) {
    if (!*amount) continue;
    *out = contracts::exactAmount(**amount);
    if (!*out || **out > *budget) return false;
  }
  if (reserved && actual && *actual > *reserved) return false;
  // Released points are what the actual charge left of the reservation: 10 reserved and 7 actual
  // allow exactly 3 released. Without both other amounts a release cannot be checked and is
  // refused.
  if (released && (!reserved || !actual || *actual + *released != *reserved)) return false;
  if (!settledRule(b.settledPoints) || !remainderRule(b.unbilledRemainderPoints)) return false;

  if (b.method) return *b.method == kDirectCredits && validDirectBilling(b);

  if (b.directConsumption) return false;
  Rational sum = 0;
  // The views point into b.lines, which stays unchanged here. A second line with the same event id
  // fails the insert and refuses the record, so one event is not counted twice.
  std::set<std::string_view> events;
  for (const TaskBillingLine& l : b.lines) {
    auto points = contracts::exactAmount(l.points);
    if (!points || !contracts::exactAmount(l.quantity) ||
        std::find(kUnits.begin(), kUnits.end(), l.unit) == kUnits.end() || !rateId(l.rateId) ||
        !rateId(l.eventId) || !events.insert(l.eventId).second) {
      return false;
    }
    sum += *points;
  }
  // The sum is exact, so three lines of 1/3 equal an actual charge of 1. Without lines the sum is
  // 0, and an actual amount, if present, must then be 0 too.
  return sum <= *budget && (!reserved || sum <= *reserved) && (!actual || sum == *actual);
}

}  // namespace kelto::tasks

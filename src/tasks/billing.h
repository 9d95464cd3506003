// The charge record of a task and the consistency rules it must meet, in exact arithmetic. An amount
// that is not known yet is absent, never zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/amount.h"
#include "json/document.h"

namespace kelto::tasks {

inline constexpr std::string_view kDirectCredits = "corvane_direct_credits";

struct TaskBillingLine {
  std::string eventId;
  contracts::ExactAmount points;
  contracts::ExactAmount quantity;
  std::string rateId;
  std::string unit;
};

// A single consumption of the account's general points (direct method only).
struct DirectCreditConsumption {
  contracts::ExactAmount amount;  // whole points
  std::optional<contracts::Timestamp> createdAt;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> ledgerKey;
  std::string requestId;
  std::string state;  // prepared, confirmed, carried
};

struct TaskBilling {
  std::optional<contracts::ExactAmount> actualPoints;
  std::string billingState;  // pending, reserved, settling, settled, released, review
  std::string budgetPoints;  // decimal text
  std::optional<DirectCreditConsumption> directConsumption;
  contracts::ExactAmount estimatedPoints;
  std::vector<TaskBillingLine> lines;
  std::optional<std::string> method;  // absent for the reservation method
  std::optional<contracts::ExactAmount> releasedPoints;
  std::optional<contracts::ExactAmount> reservedPoints;
  std::optional<contracts::ExactAmount> settledPoints;
  std::string source;
  std::string taskId;
  std::optional<contracts::ExactAmount> unbilledRemainderPoints;
};

// Members in declaration order; absent optional members are left out.
json::Value taskBillingValue(const TaskBilling& b);

// Strict reader (see readTask); absent or null optional members read as absent.
std::optional<TaskBilling> readTaskBilling(const json::Value* v);

// The raw record's member set: no unknown or case-duplicated names, the required members present and
// not null, optional amounts absent or complete (never null), lines and consumption of the right shape.
bool billingFields(std::string_view raw);

// The direct method's rules: no reservation and no lines, whole settled points, a remainder below one
// point, and a consumption consistent with its state (or, without one, nothing charged or the charge
// dropped).
bool validDirectBilling(const TaskBilling& b);

// Every value rule of a billing answer for `taskId`, under either method.
bool validBilling(const TaskBilling& b, std::string_view taskId);

}  // namespace kelto::tasks

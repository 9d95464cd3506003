// How people see exact amounts of points and yuan, a personal-voice quote and a task's charge record.
#pragma once

#include <string>

#include "contracts/amount.h"
#include "platform/console.h"
#include "tasks/billing.h"

namespace kelto::command {

// The shortest exact decimal form (5/2 is "2.5", 100/1 is "100"), with at most 18 decimals; otherwise
// the reduced fraction ("1/3"). An amount that cannot be read is "待确认", never zero.
std::string exactText(const contracts::ExactAmount& amount);

// The text of a personal-voice synthesis quote: its price, validity and lines, whether it includes the
// first-use voice slot, and how to submit it.
std::string voiceQuoteText(const contracts::Quote& quote);

// The text of a charge record under either method. An amount that is absent or unreadable is shown as
// "待确认", so an open charge never reads as 0.
std::string taskBillingText(const tasks::TaskBilling& billing);

// Writes taskBillingText in one piece to `out`; 0, or 1 when the write failed.
int emitTaskBilling(platform::Output& out, platform::Output& err, const tasks::TaskBilling& billing);

}  // namespace kelto::command

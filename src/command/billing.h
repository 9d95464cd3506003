// How people see exact amounts of points and yuan.
#pragma once

#include <string>

#include "contracts/amount.h"

namespace kelto::command {

// The shortest exact decimal form (5/2 is "2.5", 100/1 is "100"), with at most 18 decimals; otherwise
// the reduced fraction ("1/3"). An amount that cannot be read is "待确认", never zero.
std::string exactText(const contracts::ExactAmount& amount);

}  // namespace kelto::command

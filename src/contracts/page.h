// The page rule every list of the media API shares: a page holds 1 to 100 items, 20 when the command
// line names no --limit.
#pragma once

#include <cstdint>

namespace kelto::contracts {

inline constexpr int kDefaultPageSize = 20;
inline constexpr int kMaxPageSize = 100;

constexpr bool validPageSize(std::int64_t limit) {
  return limit >= 1 && limit <= kMaxPageSize;
}

}  // namespace kelto::contracts

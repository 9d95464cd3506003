#include "contracts/error.h"

#include <array>

#include <gtest/gtest.h>

namespace kelto {
namespace {

enum class Plain { Busy, Gone };
enum class Other { Busy };

constexpr ErrorRow row(Plain code) {
  return code == Plain::Busy ? ErrorRow{"BUSY", "plain busy", true} : ErrorRow{"GONE", "", false};
}
constexpr ErrorRow row(Other) {
  return {"BUSY", "other busy", true};
}

TEST(Error, IsAsksWhichTableAndRowRaisedTheRecord) {
  const Error busy = rowError(Plain::Busy, row(Plain::Busy));
  EXPECT_EQ(busy.text(), "BUSY: plain busy");
  EXPECT_TRUE(busy.retryable);
  EXPECT_TRUE(is(busy, Plain::Busy));
  EXPECT_FALSE(is(busy, Plain::Gone));
  // The same code text from another table, or from a server, is not this table's record.
  EXPECT_FALSE(is(rowError(Other::Busy, row(Other::Busy)), Plain::Busy));
  EXPECT_FALSE(is(Error{"BUSY", "plain busy", "", true}, Plain::Busy));
  // A record keeps its code when the raising site gives its own message or a request id.
  Error told = busy;
  told.message = "the site's own words";
  told.requestId = "req_1";
  EXPECT_TRUE(is(told, Plain::Busy));
}

TEST(Error, AllowlistPassesOnlyTheCodesItNames) {
  constexpr std::array kAllowed = {Plain::Gone};
  const auto rowOf = [](Plain c) { return row(c); };
  EXPECT_EQ(codeShown<Plain>("GONE", kAllowed, rowOf), Plain::Gone);
  EXPECT_FALSE(codeShown<Plain>("BUSY", kAllowed, rowOf));
  EXPECT_FALSE(codeShown<Plain>("gone", kAllowed, rowOf));
}

}  // namespace
}  // namespace kelto

#include "tasks/failure.h"

#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

namespace kelto::tasks {
namespace {

TEST(Failure, TableMessagesFlagsAndAllowlist) {
  const Error e = failure(Code::TaskNotFound);
  EXPECT_EQ(e.code, "TASK_NOT_FOUND");
  EXPECT_EQ(e.message, "任务或报价不存在，或当前账号不可访问");
  EXPECT_FALSE(e.retryable);
  EXPECT_TRUE(e.requestId.empty());
  EXPECT_TRUE(failure(Code::ServiceUnavailable).retryable);

  EXPECT_EQ(serverCode("QUOTE_EXPIRED"), Code::QuoteExpired);
  EXPECT_EQ(serverCode("AUTH_EXPIRED"), Code::AuthExpired);
  // Codes the client raises itself are never taken from an answer.
  for (const char* code : {"SERVICE_UNAVAILABLE", "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED",
                           "WAIT_INTERRUPTED", "CAPACITY_EXCEEDED", "quote_expired"}) {
    EXPECT_FALSE(serverCode(code)) << code;
  }
  // A code outside the table is not one the client can raise.
  static_assert(!std::is_invocable_v<decltype(failure), const char*>);
  static_assert(!std::is_invocable_v<decltype(failure), std::string_view>);
}

}  // namespace
}  // namespace kelto::tasks

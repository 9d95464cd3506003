#include "tasks/failure.h"

#include <gtest/gtest.h>

namespace kelto::tasks {
namespace {

TEST(Failure, TableMessagesFlagsAndAllowlist) {
  const Error e = failure("TASK_NOT_FOUND");
  EXPECT_EQ(e.code, "TASK_NOT_FOUND");
  EXPECT_EQ(e.message, "任务或报价不存在，或当前账号不可访问");
  EXPECT_FALSE(e.retryable);
  EXPECT_TRUE(e.requestId.empty());
  EXPECT_TRUE(failure("SERVICE_UNAVAILABLE").retryable);

  EXPECT_TRUE(serverCode("QUOTE_EXPIRED"));
  EXPECT_TRUE(serverCode("AUTH_EXPIRED"));
  // Codes the client raises itself are never taken from an answer.
  for (const char* code : {"SERVICE_UNAVAILABLE", "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED",
                           "WAIT_INTERRUPTED", "CAPACITY_EXCEEDED", "quote_expired"}) {
    EXPECT_FALSE(serverCode(code)) << code;
  }
  EXPECT_TRUE(failure("CAPACITY_EXCEEDED").code.empty());
}

}  // namespace
}  // namespace kelto::tasks

#include "voices/failure.h"

#include <gtest/gtest.h>

namespace kelto::voices {
namespace {

TEST(Failure, AllowlistTakesTheServiceCodesOnly) {
  for (const char* code : {"AUTH_REQUIRED", "VOICE_GENERATION_MISMATCH", "QUOTE_INVALID", "CAPACITY_EXCEEDED",
                           "DATABASE_UNAVAILABLE"}) {
    const auto c = serverCode(code);
    ASSERT_TRUE(c) << code;
    EXPECT_EQ(failure(*c).code, code);
  }
  // The client's own verdicts, SERVICE_UNAVAILABLE among them in both its rows, never come from an answer.
  for (const char* code :
       {"SERVICE_UNAVAILABLE", "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED", "auth_required"}) {
    EXPECT_FALSE(serverCode(code)) << code;
  }
}

TEST(Failure, TwoRowsOfOneCodeAreToldApart) {
  const Error lost = failure(Code::QuoteUnconfirmed);
  EXPECT_EQ(lost.code, failure(Code::ServiceUnavailable).code);
  EXPECT_TRUE(is(lost, Code::QuoteUnconfirmed));
  EXPECT_FALSE(is(lost, Code::ServiceUnavailable));
}

}  // namespace
}  // namespace kelto::voices

/*
 * Checks sample rows of the error table, the matching of a record to its code, and the argument
 * type that failure() accepts.
 */
#include "auth/failure.h"

#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

namespace kelto::auth {
namespace {

TEST(Failure, CodesCarryTheirMessagesAndFlags) {
  const Error e = failure(Code::AuthCancelled);
  EXPECT_EQ(e.code, "AUTH_CANCELLED");
  EXPECT_EQ(e.message, "登录已中断；再次运行 auth login 可恢复未结束的授权");
  EXPECT_FALSE(e.retryable);
  EXPECT_TRUE(e.requestId.empty());
  EXPECT_TRUE(failure(Code::CredentialLocked).retryable);
  EXPECT_EQ(failure(Code::UpstreamInvalid).message, "登录协议响应无效");

  EXPECT_TRUE(is(e, Code::AuthCancelled));
  EXPECT_FALSE(is(e, Code::AuthDenied));
  // A misspelt code ("AUTH_CANCELED") is not a code at all.
  static_assert(!std::is_invocable_v<decltype(failure), const char*>);
  // A scoped enum has no implicit conversion from text, so passing a string fails to compile
  // instead of yielding an unknown code.
  static_assert(!std::is_invocable_v<decltype(failure), std::string_view>);
}

}  // namespace
}  // namespace kelto::auth

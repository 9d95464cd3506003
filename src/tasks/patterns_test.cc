/*
 * Checks the text forms through one table that pairs a predicate with a string and the expected
 * answer. Length limits are tried on both sides, such as 15 and 16 characters for an idempotency
 * key.
 */
#include "tasks/patterns.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kelto::tasks {
namespace {

TEST(Patterns, WholeStringForms) {
  // 32 characters, so doubling it makes a 64-character hash. Taking 31 and adding "F" keeps the
  // length right, leaving the upper-case letter as the only fault.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::function<bool(std::string_view)> test;
    std::string text;
    bool ok;
  } cases[] = {
      {taskId, "tsk_" + hex, true},
      {taskId, "out_" + hex, false},
      {outputId, "out_" + hex, true},
      {quoteId, "quo_" + hex.substr(0, 31) + "F", false},
      {idempotencyKey, std::string(16, 'k'), true},
      {idempotencyKey, std::string(15, 'k'), false},
      {idempotencyKey, std::string(128, ':'), true},
      {idempotencyKey, std::string(129, 'k'), false},
      {idempotencyKey, "key-with space-00", false},
      {rateId, "r", true},
      {rateId, "", false},
      {rateId, std::string(201, 'r'), false},
      {errorCode, "E", true},
      {errorCode, "E" + std::string(100, '_'), true},
      {errorCode, "E" + std::string(101, '_'), false},
      {errorCode, "_E", false},
      {errorCode, "Ea", false},
      {hash, hex + hex, true},
      {decimal, "0.000000000000000001", true},
      {decimal, "1.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.test(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace kelto::tasks

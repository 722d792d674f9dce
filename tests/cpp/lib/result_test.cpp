/*
 * Checks that Result hands out a move-only value through take(), and that a failed one tests false
 * and keeps its message.
 */
#include <gtest/gtest.h>

#include <memory>

#include "result.h"

namespace kavelt {

TEST(Result, HoldsValueOrErrorAndMovesOnlyTypes) {
  Result<std::unique_ptr<int>> ok(std::make_unique<int>(7));
  ASSERT_TRUE(ok.ok());
  auto taken = ok.take();
  EXPECT_EQ(*taken, 7);

  Result<int> bad = fail("keyring load: 找不到元素");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "keyring load: 找不到元素");
}

}  // namespace kavelt

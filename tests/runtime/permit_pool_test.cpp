/*
 * Tests a pool that hands out a limited number of permits. Each permit goes back to the pool
 * exactly once, whether its holder is destroyed, released, or overwritten.
 */
#include "runtime/permit_pool.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace quillbay::testing {
namespace {

TEST(PermitPool, TakesUpToItsLimitAndLeavesTheReserveAlone) {
  auto pool = std::make_shared<PermitPool>(3);
  auto first = pool->try_take(1);
  auto second = pool->try_take(1);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // With 2 of 3 permits out, try_take(1) is refused so that 1 permit stays free. The plain
  // try_take below then takes that last one.
  EXPECT_FALSE(pool->try_take(1)) << "the last permit is reserved";
  auto last = pool->try_take();
  EXPECT_TRUE(last);
  EXPECT_FALSE(pool->try_take());
  EXPECT_EQ(pool->taken(), 3u);
}

TEST(PermitPool, APermitGoesBackOnceWhicheverWayItsHolderLetsGo) {
  auto pool = std::make_shared<PermitPool>(1);
  {
    auto permit = pool->try_take();
    ASSERT_TRUE(permit);
  }
  EXPECT_EQ(pool->taken(), 0u) << "destroyed";

  auto permit = pool->try_take();
  // Moving a permit transfers it, so the count stays at 1. The second release below returns
  // nothing more.
  PermitPool::Permit moved = std::move(permit);
  EXPECT_EQ(pool->taken(), 1u) << "moved, not doubled";
  moved.release();
  moved.release();
  EXPECT_EQ(pool->taken(), 0u) << "released once";

  auto held = pool->try_take();
  // Assigning an empty permit over a held one gives the held permit back.
  held = PermitPool::Permit();
  EXPECT_EQ(pool->taken(), 0u) << "replaced";
  EXPECT_TRUE(pool->try_take());
}

}  // namespace
}  // namespace quillbay::testing

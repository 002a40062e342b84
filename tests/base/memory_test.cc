/*
 * Checks how two buffer types are allocated, moved and released, using the buffers' truth value,
 * size and data pointer as evidence. The first tests cover zero filling, empty and overflowing
 * requests, and moves. When TAVRO_FAULT_INJECTION is set, further tests read process-side counters
 * of live blocks and allocations and arm a switch that makes one chosen allocation fail. That
 * switch outlives a single test body, so those tests share a fixture that turns it off again.
 */
#include "base/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavro {
namespace {

TEST(WorkBuffer, StartsZeroFilledWhateverWasThereBefore) {
  // Dirty a few blocks first so that a recycled block would show through.
  for (int round = 0; round < 4; ++round) {
    HeapBuffer<std::uint8_t> dirty = HeapBuffer<std::uint8_t>::allocate(4096);
    ASSERT_TRUE(dirty);
    std::fill(dirty.data(), dirty.data() + dirty.size(), std::uint8_t{0xA5});
  }
  // As 4-byte integers these requests are 4 bytes, 16 KiB and 4 MiB, so zeroing is checked on
  // small and large blocks alike.
  for (std::size_t count : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(count);
    WorkBuffer<std::int32_t> buf = WorkBuffer<std::int32_t>::allocate(count);
    ASSERT_TRUE(buf);
    ASSERT_EQ(buf.size(), count);
    EXPECT_TRUE(std::all_of(buf.data(), buf.data() + count, [](std::int32_t v) { return v == 0; }));
  }
}

TEST(WorkBuffer, EmptyRequestIsNotAFailure) {
  WorkBuffer<std::uint16_t> buf = WorkBuffer<std::uint16_t>::allocate(0);
  // The truth value reports whether allocation succeeded, not whether there are elements, so a
  // zero-length buffer still tests true.
  EXPECT_TRUE(buf);
  EXPECT_EQ(buf.size(), 0u);
}

TEST(WorkBuffer, ByteCountOverflowFailsWithoutAllocating) {
  // With a 64-bit size_t this is 2^62 elements of 4 bytes, or 2^64 bytes, which wraps to 0. An
  // unchecked product would look like an empty request and succeed.
  const std::size_t tooMany = std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t) + 1;
  EXPECT_FALSE(WorkBuffer<std::uint32_t>::allocate(tooMany));
  EXPECT_FALSE(HeapBuffer<std::uint32_t>::allocate(tooMany));
}

TEST(WorkBuffer, MoveTransfersOwnership) {
  WorkBuffer<std::uint8_t> a = WorkBuffer<std::uint8_t>::allocate(16);
  std::uint8_t* block = a.data();
  WorkBuffer<std::uint8_t> b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.size(), 16u);
  WorkBuffer<std::uint8_t> c = WorkBuffer<std::uint8_t>::allocate(8);
  c = std::move(b);  // c's own block is released, b's block moves in
  EXPECT_EQ(c.data(), block);
  c.reset();
  EXPECT_FALSE(c);
}

#if TAVRO_FAULT_INJECTION

using memory::testing::allocationCount;
using memory::testing::armAllocationFailure;
using memory::testing::liveBlockCount;

// Disarms the switch however a test ends.
struct FaultInjectionTest : ::testing::Test {
  void TearDown() override { armAllocationFailure(0); }
};

TEST_F(FaultInjectionTest, LiveBlocksFollowOwnership) {
  // Counts are compared with the value on entry, so blocks already held elsewhere do not matter.
  const std::size_t before = liveBlockCount();
  {
    WorkBuffer<std::uint8_t> a = WorkBuffer<std::uint8_t>::allocate(10);
    HeapBuffer<double> b = HeapBuffer<double>::allocate(10);
    EXPECT_EQ(liveBlockCount(), before + 2);
    WorkBuffer<std::uint8_t> moved = std::move(a);
    EXPECT_EQ(liveBlockCount(), before + 2);
  }
  EXPECT_EQ(liveBlockCount(), before);
}

TEST_F(FaultInjectionTest, OnlyTheArmedAllocationFails) {
  for (std::size_t failAt = 1; failAt <= 4; ++failAt) {
    SCOPED_TRACE(failAt);
    const std::size_t before = liveBlockCount();
    // Positions count from 1 starting at this call, which also restarts allocationCount: it reads
    // 4 below in every round.
    armAllocationFailure(failAt);
    std::vector<bool> got;
    {
      std::vector<WorkBuffer<std::uint8_t>> held;
      for (int i = 0; i < 4; ++i) {
        held.push_back(WorkBuffer<std::uint8_t>::allocate(32));
        got.push_back(static_cast<bool>(held.back()));
      }
      EXPECT_EQ(liveBlockCount(), before + 3);  // the failed one holds nothing
      EXPECT_EQ(allocationCount(), 4u);
    }
    EXPECT_EQ(liveBlockCount(), before);
    // The index counts from 0 and failAt from 1, so failAt 3 expects true, true, false, true.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1 != failAt) << i;
  }
}

TEST_F(FaultInjectionTest, DisarmedSwitchFailsNothing) {
  armAllocationFailure(1);
  armAllocationFailure(0);
  EXPECT_TRUE(HeapBuffer<std::uint8_t>::allocate(1));
  // Allocations are still counted while the switch is off.
  EXPECT_EQ(allocationCount(), 1u);
}

#endif  // TAVRO_FAULT_INJECTION

}  // namespace
}  // namespace tavro

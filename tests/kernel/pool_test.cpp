// Pool memory: fill patterns, accounting by tag and the verifier's fault injection.
#include "kernel/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "kernel/irql.h"
#include "kernel/machine.h"

namespace kernel {
namespace {

// A tag is built from four characters, and the verifier reports it back by those characters, as in
// "Test" and "Othr".
constexpr PoolTag kTag("Test");
constexpr PoolTag kOther("Othr");

TEST(Pool, ZeroedBlockIsAllZeroes) {
  auto* bytes = static_cast<unsigned char*>(AllocatePool(PoolType::NonPaged, 256, kTag, PoolFlags::Zeroed));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(bytes[i], 0) << i;
  FreePool(bytes, kTag);
}

TEST(Pool, UnzeroedBlockIsFilledWithAPatternThatIsNotZero) {
  PoolBlock block = PoolBlock::Allocate(PoolType::Paged, 64, kTag);
  ASSERT_TRUE(block);
  auto* bytes = block.as<unsigned char>();
  // Without PoolFlags::Zeroed, each of the 64 bytes holds the fill value 0xCD.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0xCD) << i;
}

TEST(Pool, AccountsForBlocksByTag) {
  // The test expects nothing outstanding at its start.
  EXPECT_EQ(verifier::OutstandingBlocks(), 0u);
  void* a = AllocatePool(PoolType::NonPaged, 16, kTag);
  // A zero-byte request still returns a block and counts as outstanding until it is freed.
  void* b = AllocatePool(PoolType::Paged, 0, kTag);
  void* c = AllocatePool(PoolType::NonPaged, 8, kOther);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(verifier::OutstandingBlocks(kTag), 2u);
  EXPECT_EQ(verifier::OutstandingBlocks(kOther), 1u);
  EXPECT_EQ(verifier::OutstandingBlocks(), 3u);
  // The map is keyed by the tag's characters and ordered by std::map.
  EXPECT_EQ(verifier::OutstandingBlocksByTag(), (std::map<std::string, uint64_t>{{"Othr", 1}, {"Test", 2}}));
  FreePool(a, kTag);
  FreePool(c, kOther);
  EXPECT_EQ(verifier::OutstandingBlocks(kTag), 1u);
  EXPECT_EQ(verifier::OutstandingBlocks(kOther), 0u);
  EXPECT_EQ(verifier::OutstandingBlocksByTag(), (std::map<std::string, uint64_t>{{"Test", 1}}))
      << "a tag with nothing outstanding is not listed";
  FreePool(b, kTag);
  EXPECT_EQ(verifier::OutstandingBlocks(), 0u);
}

TEST(Pool, PoolBlockFreesItselfAndCanHandItsBlockOver) {
  {
    PoolBlock block = PoolBlock::Allocate(PoolType::NonPaged, 32, kTag);
    ASSERT_TRUE(block);
    EXPECT_EQ(verifier::OutstandingBlocks(kTag), 1u);
    PoolBlock moved = std::move(block);
    // Moving the block leaves the source empty, and the count stays at one because ownership
    // moved.
    EXPECT_FALSE(block);
    EXPECT_EQ(verifier::OutstandingBlocks(kTag), 1u);
  }
  EXPECT_EQ(verifier::OutstandingBlocks(kTag), 0u);
  PoolBlock block = PoolBlock::Allocate(PoolType::NonPaged, 32, kTag);
  // Release hands the pointer out without freeing it. The block stays outstanding until FreePool.
  void* raw = block.Release();
  EXPECT_EQ(verifier::OutstandingBlocks(kTag), 1u);
  FreePool(raw, kTag);
}

TEST(Pool, CountsAllocationAttemptsSinceBoot) {
  EXPECT_EQ(verifier::AllocationCount(), 0u);
  PoolBlock a = PoolBlock::Allocate(PoolType::NonPaged, 1, kTag);
  verifier::FailAllocationsWithTag(kOther);
  // Failed attempts still count: one success plus one injected failure makes two.
  PoolBlock b = PoolBlock::Allocate(PoolType::NonPaged, 1, kOther);  // failed, but attempted
  EXPECT_EQ(verifier::AllocationCount(), 2u);
}

TEST(Pool, FailNthAllocationFailsThatOneOnly) {
  PoolBlock before = PoolBlock::Allocate(PoolType::NonPaged, 8, kTag);
  // With n=2, counting starts at the next call. first succeeds, second fails and third succeeds,
  // whatever their tag or pool type.
  verifier::FailNthAllocation(2);  // counted from the call
  PoolBlock first = PoolBlock::Allocate(PoolType::NonPaged, 8, kTag);
  PoolBlock second = PoolBlock::Allocate(PoolType::NonPaged, 8, kOther);
  PoolBlock third = PoolBlock::Allocate(PoolType::Paged, 8, kTag);
  EXPECT_TRUE(before);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(third);
  // A failed allocation leaves nothing outstanding for its tag.
  EXPECT_EQ(verifier::OutstandingBlocks(kOther), 0u);
}

TEST(Pool, FailAllocationsWithTagFailsEveryOneOfThatTagUntilCleared) {
  verifier::FailAllocationsWithTag(kOther);
  EXPECT_EQ(AllocatePool(PoolType::NonPaged, 8, kOther), nullptr);
  // The tag fault applies to every pool type and flag.
  EXPECT_EQ(AllocatePool(PoolType::Paged, 8, kOther, PoolFlags::Zeroed), nullptr);
  PoolBlock unaffected = PoolBlock::Allocate(PoolType::NonPaged, 8, kTag);
  EXPECT_TRUE(unaffected);
  verifier::ClearAllocationFaults();
  PoolBlock again = PoolBlock::Allocate(PoolType::NonPaged, 8, kOther);
  EXPECT_TRUE(again);
}

TEST(Pool, FaultsDoNotSurviveABoot) {
  verifier::FailAllocationsWithTag(kTag);
  verifier::FailNthAllocation(1);
  // Both faults are dropped by Boot, so an allocation that either fault would have failed now
  // succeeds.
  machine::Boot();
  PoolBlock block = PoolBlock::Allocate(PoolType::NonPaged, 8, kTag);
  EXPECT_TRUE(block);
}

TEST(Pool, AnImpossibleSizeFailsLikeAnExhaustedPool) {
  // A size that cannot be met returns null, the same result as an exhausted pool, and counts
  // nothing as outstanding.
  EXPECT_EQ(AllocatePool(PoolType::NonPaged, SIZE_MAX / 2, kTag), nullptr);
  EXPECT_EQ(verifier::OutstandingBlocks(kTag), 0u);
}

TEST(Pool, NonPagedPoolIsAvailableAtDispatchLevel) {
  // The scope raises IRQL to dispatch level for the rest of the test.
  DispatchLevelScope dispatch;
  void* block = AllocatePool(PoolType::NonPaged, 64, kTag);
  ASSERT_NE(block, nullptr);
  FreePool(block, kTag);
}

TEST(Pool, PoolTagReadsAsItsFourCharacters) {
  constexpr PoolTag tag("PosU");
  // The first character is stored in the lowest byte and each next one eight bits higher.
  EXPECT_EQ(tag.value, uint32_t('P') | uint32_t('o') << 8 | uint32_t('s') << 16 | uint32_t('U') << 24);
  EXPECT_EQ(PoolTag("PosU"), tag);
  EXPECT_FALSE(PoolTag("MMGR") == tag);
}

}  // namespace
}  // namespace kernel

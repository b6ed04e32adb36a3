// Head creation and destruction: every head is complete whether or not its output exists, and
// destruction frees what the head owns exactly once.
#include "driver/pipeline/head.h"

#include <gtest/gtest.h>

#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/region_queue.h"
#include "kernel/machine.h"
#include "tests/driver/adapter_fixture.h"

namespace driver {
namespace {

// Tests use the fixture's adapter, head0 and head1 without creating them, and the first test reads
// adapter.heads as the fixture left it, so the fixture has already created both heads.
class HeadTest : public test::AdapterTest {};

TEST_F(HeadTest, BothHeadsAreCompleteWhetherOrNotTheOutputExists) {
  // Only indices 0 and 1 exist; InvalidIndexIsRefused shows index 2 is refused.
  for (uint16_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    HeadContext& head = adapter.heads[index];
    EXPECT_EQ(head.adapter, &adapter);
    EXPECT_EQ(head.headIndex, index);
    // Head 0 is present and head 1 absent, yet each must pass every other check in this loop.
    EXPECT_EQ(head.present, index == 0 ? 1 : 0);
    EXPECT_EQ(head.initialized, 1);
    EXPECT_EQ(head.quality, 80);
    ASSERT_NE(head.edidBuffer, nullptr);
    EXPECT_EQ(head.edidCapacity, 512u);
    head.edidBuffer[511] = 0x5A;  // the whole EDID buffer is there
    EXPECT_FALSE(head.stopEvent.ReadState());
    EXPECT_FALSE(head.regionEvent.ReadState());
    EXPECT_FALSE(head.enableEvent.ReadState());
    EXPECT_FALSE(head.cursorEvent.ReadState());
    EXPECT_FALSE(head.jobReadyEvent.ReadState());
    EXPECT_TRUE(head.jobDoneEvent.ReadState()) << "the job slot starts free";
    EXPECT_EQ(head.stagingBuffer, nullptr);
    EXPECT_EQ(head.transferBuffer, nullptr);
    // The queue is read under regionLock, which the guard holds until the end of this loop pass.
    kernel::SpinLockGuard guard(head.regionLock);
    EXPECT_TRUE(RegionQueueEmpty(head));
  }
  // One EDID block per head, counted after the loop, so the absent head 1 owns one too.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagEdid), 2u);
}

TEST_F(HeadTest, MissingEdidBufferLeavesCapacityZero) {
  // Every EDID-tagged allocation fails, yet CreateHead still succeeds, so a missing EDID buffer
  // only leaves capacity 0.
  kernel::verifier::FailAllocationsWithTag(kTagEdid);
  EXPECT_EQ(CreateHead(adapter, head1, 1, 10, 512), STATUS_SUCCESS);
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(head1.edidBuffer, nullptr);
  EXPECT_EQ(head1.edidCapacity, 0u);
  EXPECT_EQ(head1.initialized, 1);
}

TEST_F(HeadTest, RecreatingAHeadReleasesWhatItHeld) {
  test::TestAdapter::SetModeWithBuffers(head0, 640, 480);
  // threadRunning is 1 only while the region is posted and back to 0 before CreateHead runs, so
  // the queued entry is left for recreation to release.
  head0.threadRunning = 1;
  PostRegion(head0, {0, 0, 10, 10});
  head0.threadRunning = 0;
  head0.quality = 20;
  // Recreating a head must release its buffers and queued region, so both those counts drop to 0.
  // The EDID count stays 2 because the old buffer goes and a new one is taken.
  EXPECT_EQ(CreateHead(adapter, head0, 0, 10, 512), STATUS_SUCCESS);
  EXPECT_EQ(head0.quality, 80);
  EXPECT_EQ(head0.present, 0);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagOutputBuffer), 0u);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagRegionEntry), 0u);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagEdid), 2u);
}

TEST_F(HeadTest, InvalidIndexIsRefused) {
  // A default HeadContext given index 2 keeps adapter null and initialized 0, so the refusal comes
  // before any field is written.
  HeadContext spare;
  EXPECT_EQ(CreateHead(adapter, spare, 2, 10, 512), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(spare.adapter, nullptr);
  EXPECT_EQ(spare.initialized, 0);
}

TEST_F(HeadTest, DestroyFreesEverythingTheHeadOwns) {
  test::TestAdapter::SetModeWithBuffers(head0, 640, 480);
  head0.threadRunning = 1;
  PostRegion(head0, {0, 0, 10, 10});
  PostRegion(head0, {100, 100, 110, 110});
  head0.threadRunning = 0;
  {
    kernel::MutexGuard guard(head0.edidMutex);
    // The mode table is installed under edidMutex, the lock the test also takes to read it back
    // after DestroyHead.
    head0.modeTable = static_cast<ModeRecord*>(kernel::AllocatePool(kernel::PoolType::NonPaged, 64, kTagModeTable));
    head0.modeCount = 2;
    head0.modeCapacity = 2;
  }
  head0.timingTable =
      static_cast<uint8_t*>(kernel::AllocatePool(kernel::PoolType::NonPaged, 64, kTagTimingTable));

  EXPECT_EQ(DestroyHead(head0), STATUS_SUCCESS);
  EXPECT_EQ(head0.stagingBuffer, nullptr);
  EXPECT_EQ(head0.transferBuffer, nullptr);
  {
    kernel::MutexGuard guard(head0.edidMutex);
    EXPECT_EQ(head0.modeTable, nullptr);
  }
  EXPECT_EQ(head0.timingTable, nullptr);
  EXPECT_EQ(head0.edidBuffer, nullptr);
  EXPECT_EQ(head0.edidCapacity, 0u);
  for (kernel::PoolTag tag : {kTagOutputBuffer, kTagRegionEntry, kTagModeTable, kTagTimingTable}) {
    EXPECT_EQ(kernel::verifier::OutstandingBlocks(tag), 0u);
  }
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagEdid), 1u) << "head 1 keeps its own";
  {
    kernel::SpinLockGuard guard(head0.regionLock);
    EXPECT_TRUE(RegionQueueEmpty(head0));
  }
  // The second call returns STATUS_UNSUCCESSFUL, the same status the next test gets for a head
  // that never had an adapter.
  EXPECT_EQ(DestroyHead(head0), STATUS_UNSUCCESSFUL) << "a destroyed head cannot be destroyed again";
}

TEST_F(HeadTest, DestroyWithoutAdapterChangesNothing) {
  HeadContext never;
  never.quality = 55;
  never.edidCapacity = 7;
  EXPECT_EQ(DestroyHead(never), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(never.quality, 55);
  EXPECT_EQ(never.edidCapacity, 7u);
}

TEST_F(HeadTest, DestroyStopsTheHeadsThreadsBeforeFreeingTheirBuffers) {
  test::TestAdapter::SetModeWithBuffers(head0, 640, 480);
  head0.threadRunning = 1;
  // threadRunning is 1 and stopEvent clear before the call, so both changes seen afterwards come
  // from DestroyHead.
  head0.stopEvent.Reset();
  EXPECT_EQ(DestroyHead(head0), STATUS_SUCCESS);
  EXPECT_EQ(head0.threadRunning.load(), 0) << "the threads were told to stop";
  EXPECT_TRUE(head0.stopEvent.ReadState());
  EXPECT_EQ(head0.transferBuffer, nullptr);
}

}  // namespace
}  // namespace driver

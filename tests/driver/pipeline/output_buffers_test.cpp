// Output buffers: sizes from the largest mode, the paged-to-non-paged fallback the send path must
// know about, and the allocation failure that leaves lastError behind.
#include "driver/pipeline/output_buffers.h"

#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "tests/driver/adapter_fixture.h"

namespace driver {
namespace {

// Staging is the width rounded up to 32 and divided by 32, times height times 128. For example,
// 1366 becomes 1376, so 43 blocks. Transfer is 2 stagings, or 3 when enlarged, plus 1048576.
TEST(OutputBufferSizes, FollowTheLargestMode) {
  struct Case {
    uint32_t width, height;
    bool enlarged;
    bool valid;
    uint32_t staging, transfer;
  };
  // At 32768x12288, staging is 1610612736 and two copies plus 1 MiB fit in 32 bits, while three
  // copies do not, so the enlarged case is invalid.
  const Case cases[] = {
      {1920, 1080, false, true, 60 * 1080 * 128, 2 * 60 * 1080 * 128 + 1048576},
      {1366, 768, false, true, 43 * 768 * 128, 2 * 43 * 768 * 128 + 1048576},  // width rounded up to 32
      {2560, 1600, true, true, 80 * 1600 * 128, 3 * 80 * 1600 * 128 + 1048576},
      {1, 1, false, true, 128, 2 * 128 + 1048576},
      {0, 1080, false, false, 0, 0},
      {1920, 0, false, false, 0, 0},
      {65535, 65535, false, false, 0, 0},  // would not fit in 32 bits
      {32768, 12288, false, true, 1610612736u, 3222274048u},
      {32768, 12288, true, false, 0, 0},  // two of that size fit in 32 bits, three do not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.enlarged ? " enlarged" : ""));
    // Both sizes start at 1 so the invalid cases show that a refusal writes 0 to both.
    OutputBufferSizes sizes{1, 1};
    EXPECT_EQ(ComputeOutputBufferSizes(c.width, c.height, c.enlarged, &sizes), c.valid);
    EXPECT_EQ(sizes.stagingSize, c.staging);
    EXPECT_EQ(sizes.transferSize, c.transfer);
  }
}

class OutputBuffersTest : public test::AdapterTest {};

TEST_F(OutputBuffersTest, RawRefreshAndRawModeEnlargeTheTransferBuffer) {
  struct Case {
    uint8_t idleRawRefresh;
    int8_t transferMode;
    uint32_t copies;
  };
  // A third copy comes from idleRawRefresh 1 or transferMode 2; modes 0, 1 and -1 keep two.
  for (const Case c : {Case{0, 0, 2}, Case{1, 0, 3}, Case{0, 2, 3}, Case{0, 1, 2}, Case{0, -1, 2}}) {
    adapter.idleRawRefresh = c.idleRawRefresh;
    adapter.transferMode = c.transferMode;
    test::TestAdapter::SetModeWithBuffers(head0, 640, 480);
    // 640 rounds to 20 blocks of 32.
    EXPECT_EQ(head0.stagingSize, 20u * 480 * 128);
    EXPECT_EQ(head0.transferSize, c.copies * head0.stagingSize + 1048576);
    ASSERT_NE(head0.stagingBuffer, nullptr);
    ASSERT_NE(head0.transferBuffer, nullptr);
    // Both ends of both buffers are usable.
    head0.stagingBuffer[0] = head0.stagingBuffer[head0.stagingSize - 1] = 1;
    head0.transferBuffer[0] = head0.transferBuffer[head0.transferSize - 1] = 1;
    // Both buffers come from paged pool when no allocation fails.
    EXPECT_EQ(head0.stagingNonPaged, 0);
    EXPECT_EQ(head0.transferNonPaged, 0);
  }
  // Each reallocation gave the old pair back first.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagOutputBuffer), 2u);
}

TEST_F(OutputBuffersTest, FallsBackToNonPagedPoolAndRecordsIt) {
  // Setting the mode without buffers makes the staging allocation the first counted one.
  test::TestAdapter::SetMode(head0, 800, 600);
  struct Case {
    uint64_t failedAllocation;  // paged attempt of the staging (1) or transfer buffer (2 after staging)
    uint8_t stagingNonPaged, transferNonPaged;
  };
  for (const Case c : {Case{1, 1, 0}, Case{2, 0, 1}}) {
    // Only the paged attempt fails, and the retry in non-paged pool succeeds, so the call still
    // returns true and only that buffer's flag is set.
    kernel::verifier::FailNthAllocation(c.failedAllocation);
    ASSERT_TRUE(AllocateOutputBuffers(head0));
    kernel::verifier::ClearAllocationFaults();
    EXPECT_EQ(head0.stagingNonPaged, c.stagingNonPaged);
    EXPECT_EQ(head0.transferNonPaged, c.transferNonPaged);
    // A successful fallback leaves lastError at 0.
    EXPECT_EQ(adapter.lastError, 0u);
  }
}

TEST_F(OutputBuffersTest, AllocationFailureLeavesNoBuffersAndRecordsTheError) {
  test::TestAdapter::SetModeWithBuffers(head0, 1920, 1080);
  // Failing by tag makes the non-paged retry fail too, so neither buffer can be obtained.
  kernel::verifier::FailAllocationsWithTag(kTagOutputBuffer);
  EXPECT_FALSE(AllocateOutputBuffers(head0));
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(adapter.lastError, 0x10120003u);
  EXPECT_EQ(head0.stagingBuffer, nullptr);
  EXPECT_EQ(head0.transferBuffer, nullptr);
  EXPECT_EQ(head0.stagingSize, 0u);
  EXPECT_EQ(head0.transferSize, 0u);
  // The buffers from the earlier successful allocation are gone, so a failed reallocation leaks
  // nothing.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagOutputBuffer), 0u);
}

TEST_F(OutputBuffersTest, NoModeMeansNoBuffersButNoAllocationError) {
  // A 0x0 mode fails on size and never allocates, so lastError is not touched.
  test::TestAdapter::SetMode(head0, 0, 0);
  EXPECT_FALSE(AllocateOutputBuffers(head0));
  EXPECT_EQ(adapter.lastError, 0u);
  EXPECT_EQ(head0.stagingBuffer, nullptr);
}

TEST_F(OutputBuffersTest, AllocationResetsTheJobSlot) {
  test::TestAdapter::SetModeWithBuffers(head0, 640, 480);
  {
    // The job fields are changed under jobLock, the lock the checks below also take.
    kernel::SpinLockGuard guard(head0.jobLock);
    head0.writeOffset = 1000;
    head0.lastJobOffset = 500;
    head0.job.jobLength = 42;
  }
  head0.jobDoneEvent.Reset();
  head0.jobReadyEvent.Set();
  ASSERT_TRUE(AllocateOutputBuffers(head0));
  // Allocation frees the job slot for the first producer and clears any pending ready signal.
  EXPECT_TRUE(head0.jobDoneEvent.ReadState()) << "the slot is free for the first producer";
  EXPECT_FALSE(head0.jobReadyEvent.ReadState());
  kernel::SpinLockGuard guard(head0.jobLock);
  EXPECT_EQ(head0.writeOffset, 0u);
  EXPECT_EQ(head0.lastJobOffset, 0u);
  EXPECT_EQ(head0.job, TransferJob{});
}

TEST_F(OutputBuffersTest, FreeClearsEverything) {
  test::TestAdapter::SetModeWithBuffers(head1, 640, 480);
  FreeOutputBuffers(head1);
  EXPECT_EQ(head1.stagingBuffer, nullptr);
  EXPECT_EQ(head1.transferBuffer, nullptr);
  EXPECT_EQ(head1.transferSize, 0u);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagOutputBuffer), 0u);
  FreeOutputBuffers(head1);  // freeing twice is harmless
}

}  // namespace
}  // namespace driver

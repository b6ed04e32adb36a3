// The send thread against a virtual adapter: jobs of both outputs reach the device, failures mark
// the output for a whole refresh, a full in-flight queue resets the stream, the limiter paces,
// and stops never hang. Also the producers' hand-over and the direct frame send.
#include "driver/link/send_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/link/command_builders.h"
#include "driver/link/error_code.h"
#include "driver/link/memory_map.h"
#include "kernel/sync.h"
#include "tests/driver/link/send_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

using kernel::test::Eventually;

class SendThreadTest : public SendTest {
 protected:
  // Writes a block of `total` bytes at the start of the head's buffer and posts it.
  void Post(int headIndex, uint32_t kind, uint32_t format, uint32_t total, DirtyRect rect = {0, 0, 64, 64}) {
    HeadContext& head = Head(headIndex);
    ASSERT_EQ(ClaimJobSlot(head, nullptr, kernel::Duration::Seconds(20)), STATUS_SUCCESS);
    Block(head, total, 80, uint8_t(headIndex * 16 + kind));
    TransferJob job;
    job.jobKind = kind;
    job.jobRect = rect;
    job.jobOffset = 0;
    job.jobLength = total;
    job.jobFormat = format;
    PublishJob(head, job);
  }
  // Waits until the send thread has handled the head's job.
  void WaitDone(int headIndex) {
    ASSERT_EQ(kernel::WaitForSingleObject(Head(headIndex).jobDoneEvent, kernel::Duration::Seconds(20)),
              STATUS_SUCCESS);
  }
  bool RefreshRequested(int headIndex) {
    kernel::SpinLockGuard guard(Head(headIndex).regionLock);
    return Head(headIndex).fullRefreshRequested != 0;
  }
  void ClearRefresh(int headIndex) {
    kernel::SpinLockGuard guard(Head(headIndex).regionLock);
    Head(headIndex).fullRefreshRequested = 0;
  }
};

TEST_F(SendThreadTest, JobsOfBothOutputsReachTheDeviceInOrder) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  Head(0).fpsCounting = 1;
  ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(StartSendThread(*adapter), STATUS_SUCCESS) << "a second start does nothing";

  Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 2000);
  WaitDone(0);
  Post(1, kJobWholeFrameHead1, kFormatSemiPlanar420, 80 + 64 * 64 * 3 / 2);
  WaitDone(1);
  Post(0, kJobPartial, kFormatJpeg, 80 + 500, DirtyRect{32, 32, 64, 64});
  WaitDone(0);

  const auto commands = device->Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].descriptorCommand, 3u);
  EXPECT_EQ(commands[0].sequence, 1u) << "the first command after start is number 1";
  EXPECT_EQ(commands[0].address, kRingStart);
  EXPECT_EQ(commands[1].descriptorCommand, 4u);
  EXPECT_EQ(commands[1].sequence, 2u);
  EXPECT_EQ(commands[1].address, kHead1Slot0) << "a raw frame goes into output 1's slot";
  EXPECT_EQ(commands[2].descriptorCommand, 7u);
  EXPECT_EQ(commands[2].sequence, 3u);
  for (const auto& command : commands) EXPECT_EQ(command.commandFlags, 0);
  // The payload arrived behind the header the thread wrote in place.
  const auto stored = device->ReadMemory(kRingStart + 48, 4);
  EXPECT_EQ(stored[0], uint8_t(3 + 80));
  EXPECT_EQ(Head(0).frameCount.load(), 2u) << "each sent job counts while counting is on";
  EXPECT_EQ(Head(1).frameCount.load(), 0u);
  EXPECT_EQ(Head(1).currentSurface.surfaceType, 6u);
  EXPECT_FALSE(RefreshRequested(0));
  EXPECT_FALSE(RefreshRequested(1));
}

TEST_F(SendThreadTest, FailedJobsMarkTheirOutputForAWholeRefresh) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);

  // A kind that belongs to the other output: nothing sent, the job is still handed back.
  Post(0, kJobAccumulatedHead1, kFormatJpeg, 80 + 100);
  WaitDone(0);
  EXPECT_TRUE(RefreshRequested(0));
  EXPECT_FALSE(RefreshRequested(1));
  EXPECT_TRUE(BulkOuts().empty());

  // A job whose block would lie outside the transfer buffer.
  ClearRefresh(0);
  ASSERT_EQ(ClaimJobSlot(Head(0), nullptr, kernel::kInfinite), STATUS_SUCCESS);
  PublishJob(Head(0), TransferJob{kJobWholeFrameHead0, {0, 0, 64, 64}, kBufferSize - 100, 200, kFormatJpeg, {}});
  WaitDone(0);
  EXPECT_TRUE(RefreshRequested(0));
  EXPECT_TRUE(BulkOuts().empty());

  // A transfer the device refuses: ErrorCode bit 0x200 for a JPEG frame, published.
  ClearRefresh(0);
  device->AddFault(device::FaultRule::OnEndpoint(0x02, device::FaultKind::Error));
  Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
  WaitDone(0);
  EXPECT_TRUE(RefreshRequested(0));
  EXPECT_EQ(PublishedErrorCode(), error_bits::kJpegFrameSend);

  // The thread goes on with the next job.
  device->ClearFaults();
  ClearRefresh(1);
  Post(1, kJobWholeFrameHead1, kFormatJpeg, 80 + 1000);
  WaitDone(1);
  EXPECT_FALSE(RefreshRequested(1));
  ASSERT_FALSE(device->Commands().empty());
  EXPECT_EQ(device->Commands().back().descriptorCommand, 4u);
}

TEST_F(SendThreadTest, AFullInFlightQueueResetsTheStreamAndMarksTheNextCommands) {
  struct Case {
    int8_t transportMode;
    uint8_t expectedFlags;
  };
  for (const Case c : {Case{0, 0x80}, Case{1, 0}}) {
    SCOPED_TRACE(int(c.transportMode));
    SetUpSend();
    if (HasFatalFailure()) return;
    adapter->transferMode = c.transportMode;
    device->SetAckMode(device::AckMode::Drop);
    ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
    for (int i = 0; i < 9; ++i) {
      Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
      WaitDone(0);
    }
    EXPECT_EQ(InFlightCount(*adapter), 9u);
    EXPECT_FALSE(RefreshRequested(0));
    EXPECT_FALSE(RefreshRequested(1));

    // The tenth finds the queue full: dropped, the stream reset, both outputs refreshed whole.
    Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
    WaitDone(0);
    EXPECT_EQ(device->Commands().size(), 9u);
    EXPECT_EQ(InFlightCount(*adapter), 0u);
    EXPECT_TRUE(RefreshRequested(0));
    EXPECT_TRUE(Eventually([&] { return RefreshRequested(1); }));
    EXPECT_TRUE(Eventually([&] { return Head(1).jobDoneEvent.ReadState(); }));

    // The commands of the next pass carry the mark (in JPEG transport mode only); output 1's job
    // may share that pass, so only a later pass of output 0 is sure to come without it.
    Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
    WaitDone(0);
    Post(1, kJobWholeFrameHead1, kFormatJpeg, 80 + 1000);
    WaitDone(1);
    Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
    WaitDone(0);
    const auto commands = device->Commands();
    ASSERT_EQ(commands.size(), 12u);
    EXPECT_EQ(commands[9].commandFlags, c.expectedFlags);
    EXPECT_EQ(commands[9].sequence, 10u) << "the dropped command spent no number";
    EXPECT_EQ(commands[11].commandFlags, 0);
    TearDown();
  }
}

TEST_F(SendThreadTest, StopEndsTheThreadWhileItWaits) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  // Idle: waiting for a job.
  ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
  StopSendThread(*adapter);
  EXPECT_FALSE(adapter->sendThread);
  EXPECT_EQ(adapter->sendThreadRunning.load(), 0);
  StopSendThread(*adapter);  // stopping a stopped thread does nothing

  // Waiting for the bulk stream while a direct send holds it: only the stop can end that wait.
  {
    kernel::MutexGuard direct(adapter->bulkStreamMutex);
    ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
    Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
    ASSERT_TRUE(Eventually([&] {
      return kernel::verifier::WaitersOn(adapter->sendStopEvent) == 1 && !Head(0).jobReadyEvent.ReadState();
    }));
    StopSendThread(*adapter);
  }
  EXPECT_FALSE(adapter->sendThread);
  EXPECT_TRUE(Head(0).jobDoneEvent.ReadState()) << "the job was handed back as failed";
  EXPECT_TRUE(RefreshRequested(0));
  EXPECT_TRUE(device->Commands().empty());

  // Started again, it serves jobs again.
  ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
  Post(1, kJobWholeFrameHead1, kFormatJpeg, 80 + 1000);
  WaitDone(1);
  EXPECT_EQ(device->Commands().size(), 1u);
}

TEST_F(SendThreadTest, ABlockedRingResetsTheStreamAtOnceWithoutStallingTheOtherOutput) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  // Acknowledgements held and a clock that does not move: a sender that waited for ring space
  // would never come back.
  kernel::test::HeldClock held;
  device->SetAckMode(device::AckMode::Hold);
  ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
  for (int i = 0; i < 9; ++i) {
    Post(i % 2, i % 2 == 0 ? kJobWholeFrameHead0 : kJobWholeFrameHead1, kFormatJpeg, 80 + 1000);
    WaitDone(i % 2);
  }
  EXPECT_EQ(InFlightCount(*adapter), 9u);
  Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
  WaitDone(0);
  EXPECT_TRUE(RefreshRequested(0));
  EXPECT_TRUE(Eventually([&] { return RefreshRequested(1); })) << "the reset refreshes both outputs";
  EXPECT_EQ(InFlightCount(*adapter), 0u);

  // Output 1 is served straight after, its command marked as the first after the reset.
  Post(1, kJobWholeFrameHead1, kFormatJpeg, 80 + 1000);
  WaitDone(1);
  const auto commands = device->Commands();
  ASSERT_EQ(commands.size(), 10u);
  EXPECT_EQ(commands.back().descriptorCommand, 4u);
  EXPECT_EQ(commands.back().commandFlags, kCommandFlagAfterReset);
  device->SetAckMode(device::AckMode::Normal);
  device->ReleaseHeldAcks();
  StopSendThread(*adapter);
}

TEST_F(SendThreadTest, TheLimiterPacesPassesByTheLastJobsLength) {
  struct Case {
    uint8_t limit;
    bool paced;
  };
  for (const Case c : {Case{1, true}, Case{0, false}, Case{255, false}}) {
    SCOPED_TRACE(int(c.limit));
    SetUpSend();
    if (HasFatalFailure()) return;
    adapter->throughputLimit = c.limit;
    {
    kernel::test::HeldClock held;
    ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
    // 200,000 bytes at limit 1: a budget of 200 units of 10 ms each, 2 s of kernel time.
    Post(0, kJobWholeFrameHead0, kFormatJpeg, 200'000);
    WaitDone(0);
    // The pass that sent job 0 is still pacing when job 1 arrives: were job 1 posted before the
    // pass reached output 1, both would go in one pass and nothing would be paced.
    if (c.paced) {
      ASSERT_TRUE(Eventually([] { return kernel::verifier::TimedWaitsInProgress() > 0; }));
    }
    Post(1, kJobWholeFrameHead1, kFormatJpeg, 80 + 100);
    if (c.paced) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(Head(1).jobDoneEvent.ReadState()) << "the next pass waits out the budget";
      held.Advance(kernel::Duration::Milliseconds(1990));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(Head(1).jobDoneEvent.ReadState()) << "paused for less than 100,000 ticks a unit";
      held.Advance(kernel::Duration::Milliseconds(20));
    }
    WaitDone(1);
    EXPECT_EQ(device->Commands().size(), 2u);
    StopSendThread(*adapter);
    }
    TearDown();
  }
}

TEST_F(SendThreadTest, ProducersClaimTheSlotOnlyWhenItIsFree) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  HeadContext& head = Head(0);
  kernel::Event stop(kernel::EventType::Notification, false);
  ASSERT_EQ(ClaimJobSlot(head, &stop, kernel::kInfinite), STATUS_SUCCESS);
  EXPECT_FALSE(head.jobDoneEvent.ReadState());
  EXPECT_EQ(PostJob(head, TransferJob{}, nullptr, kernel::Duration{0}), STATUS_TIMEOUT);
  stop.Set();
  EXPECT_EQ(PostJob(head, TransferJob{}, &stop, kernel::kInfinite), STATUS_CANCELLED);
  EXPECT_FALSE(head.jobReadyEvent.ReadState()) << "nothing published";

  head.jobDoneEvent.Set();
  RawGeometry placement{48, 0, 96, 3, 5760, 288, 2, 0, 11520};
  ASSERT_EQ(PostJob(head, TransferJob{kJobPartial, {0, 0, 96, 3}, 16, 900, kFormatJpeg, placement}, nullptr,
                    kernel::kInfinite),
            STATUS_SUCCESS);
  EXPECT_TRUE(head.jobReadyEvent.ReadState());
  kernel::SpinLockGuard guard(head.jobLock);
  EXPECT_EQ(head.job.jobOffset, 16u);
  EXPECT_EQ(head.job.jobLength, 900u);
  EXPECT_EQ(head.job.jobPlacement, RawGeometry{}) << "only a format-9 rectangle carries a placement";
}

TEST_F(SendThreadTest, SendFrameNowSendsAClientJpegPastTheThread) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  adapter->sampling = 0;
  HeadContext& head = Head(0);
  head.frameWidth = 640;
  head.frameHeight = 480;
  ASSERT_EQ(StartSendThread(*adapter), STATUS_SUCCESS);
  Post(0, kJobWholeFrameHead0, kFormatJpeg, 80 + 1000);
  WaitDone(0);

  std::vector<uint8_t> jpeg(3000);
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = uint8_t(0x40 + i);
  ASSERT_EQ(SendFrameNow(*adapter, head, jpeg.data(), uint32_t(jpeg.size())), STATUS_SUCCESS);
  EXPECT_TRUE(head.jobDoneEvent.ReadState()) << "the slot is free again";

  const auto outs = bus.Endpoint()->Outs();
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs[3].length, 3000u + 1104 - 32) << "the JPEG, then 1024 zero bytes";
  const auto commands = device->Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].descriptorCommand, 3u);
  EXPECT_EQ(commands[1].sequence, 2u) << "the thread's and the direct send share the numbers";
  EXPECT_EQ(commands[1].surfaceType, 11u);
  const auto payload = device->ReadMemory(commands[1].address + 48, 3000 + 1024);
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), payload.begin()));
  EXPECT_TRUE(std::all_of(payload.begin() + 3000, payload.end(), [](uint8_t b) { return b == 0; }));
  // 640 x 480 in blocks of 16: pitch 640.
  EXPECT_EQ(head.currentSurface.pitch[0], 640u);

  // Too large for the transfer buffer, or empty: refused.
  std::vector<uint8_t> huge(kBufferSize);
  EXPECT_EQ(SendFrameNow(*adapter, head, huge.data(), uint32_t(huge.size())), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SendFrameNow(*adapter, head, jpeg.data(), 0), STATUS_INVALID_PARAMETER);

  // While the send thread still has the output's job, the direct send waits; it gives up after
  // its wait.
  head.jobDoneEvent.Reset();
  {
    kernel::test::HeldClock held;
    EXPECT_EQ(SendFrameNow(*adapter, head, jpeg.data(), uint32_t(jpeg.size()), kernel::Duration{0}), STATUS_TIMEOUT);
  }
  head.jobDoneEvent.Set();
  EXPECT_EQ(device->Commands().size(), 2u);
}

}  // namespace
}  // namespace driver::test

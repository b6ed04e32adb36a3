// The kernel clock: its rate, holding and advancing it, and waits and delays measured on it.
#include "kernel/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/irql.h"
#include "kernel/machine.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using test::Eventually;
using test::StartThread;
using test::WaitForThread;

// Sleeps on the host's steady clock, which neither the kernel clock's rate nor a hold affects, so
// each test can set real time against kernel time.
void RealSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(Clock, InterruptTimeRunsWithRealTime) {
  uint64_t before = QueryInterruptTime();
  EXPECT_GT(before, 0u);
  RealSleep(20);
  // At the default rate real and kernel time pass alike, so 20 ms of sleep gives at least 20 ms of
  // ticks; the check is only a lower bound because the sleep may run long.
  EXPECT_GE(QueryInterruptTime() - before, uint64_t(Duration::Milliseconds(20).ticks));
}

TEST(Clock, AFasterRateMovesKernelTimeFaster) {
  clock::SetRate(1000.0);
  uint64_t before = QueryInterruptTime();
  RealSleep(10);
  // At least 10 ms of real time passed, so at least 10 s of kernel time (less rounding).
  EXPECT_GE(QueryInterruptTime() - before, uint64_t(Duration::Seconds(9).ticks));
}

TEST(Clock, TheBootOptionSetsTheRate) {
  // The same arithmetic as the test above, with the rate taken from the boot options instead of
  // SetRate.
  machine::Boot({.clockRate = 1000.0});
  uint64_t before = QueryInterruptTime();
  RealSleep(10);
  EXPECT_GE(QueryInterruptTime() - before, uint64_t(Duration::Seconds(9).ticks));
}

TEST(Clock, HeldTimeStandsStillAndMovesOnlyByAdvance) {
  // While held, only Advance moves the time, and by exactly what it is given; Resume then goes on
  // from the advanced value, so the value read after it is no lower.
  clock::Hold();
  uint64_t held = QueryInterruptTime();
  RealSleep(10);
  EXPECT_EQ(QueryInterruptTime(), held);
  clock::Advance(Duration::Seconds(3));
  EXPECT_EQ(QueryInterruptTime(), held + Duration::Seconds(3).ticks);
  clock::Resume();
  EXPECT_GE(QueryInterruptTime(), held + Duration::Seconds(3).ticks);
}

TEST(Clock, TheBootOptionHoldsTheClock) {
  machine::Boot({.holdClock = true});
  uint64_t held = QueryInterruptTime();
  RealSleep(5);
  EXPECT_EQ(QueryInterruptTime(), held);
}

TEST(Clock, AdvanceMovesRunningTimeForward) {
  uint64_t before = QueryInterruptTime();
  // On a running clock real time keeps passing as well, so the gain is at least 100 s rather than
  // exactly 100 s.
  clock::Advance(Duration::Seconds(100));
  EXPECT_GE(QueryInterruptTime() - before, uint64_t(Duration::Seconds(100).ticks));
}

TEST(Clock, TimeNeverGoesBackwardAcrossRateChanges) {
  uint64_t last = QueryInterruptTime();
  // Each change, including the drop to 0.5, must carry on from the time already reached instead of
  // rescaling it.
  for (double rate : {10.0, 0.5, 1000.0, 1.0}) {
    clock::SetRate(rate);
    uint64_t now = QueryInterruptTime();
    EXPECT_GE(now, last);
    last = now;
  }
}

TEST(Clock, PerformanceCounterCountsKernelTimeAtItsFrequency) {
  test::HeldClock held;
  int64_t frequency = 0;
  int64_t before = QueryPerformanceCounter(&frequency);
  // 10,000,000 counts per second is one per 100 ns tick; 250 ms is a quarter second, so the
  // counter moves by 2,500,000.
  EXPECT_EQ(frequency, 10'000'000);
  held.Advance(Duration::Milliseconds(250));
  EXPECT_EQ(QueryPerformanceCounter() - before, frequency / 4);
}

TEST(Clock, AdvanceWakesATimedWaitOnlyWhenItsTimeOutHasCome) {
  test::HeldClock held;
  Event never(EventType::Notification, false);
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  ThreadRef thread = StartThread([&] { status = WaitForSingleObject(never, Duration::Seconds(5)); });
  // Advancing before the waiter is counted would let its time-out start from the already advanced
  // time, so the test polls until the wait is in progress.
  ASSERT_TRUE(Eventually([&] { return verifier::TimedWaitsInProgress() == 1; }));
  // Four of the five seconds pass; the one second added below lands exactly on the time-out, and
  // that must end the wait.
  held.Advance(Duration::Seconds(4));
  RealSleep(20);  // time enough to wake wrongly; the wait must still be on
  EXPECT_EQ(status.load(), STATUS_PENDING);
  EXPECT_FALSE(thread.get()->HasEnded());
  held.Advance(Duration::Seconds(1));
  WaitForThread(thread);
  EXPECT_EQ(status.load(), STATUS_TIMEOUT);
}

TEST(Clock, DelayExecutionOnAHeldClockEndsOnlyAfterAdvance) {
  test::HeldClock held;
  std::atomic<bool> done{false};
  ThreadRef thread = StartThread([&] {
    DelayExecution(Duration::Seconds(1));
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return verifier::TimedWaitsInProgress() == 1; }));
  RealSleep(20);
  EXPECT_FALSE(done.load());
  // 999 ms is one millisecond short, so the delay must still be on; the next millisecond reaches
  // exactly one second.
  held.Advance(Duration::Milliseconds(999));
  RealSleep(20);
  EXPECT_FALSE(done.load());
  held.Advance(Duration::Milliseconds(1));
  WaitForThread(thread);
  EXPECT_TRUE(done.load());
}

TEST(Clock, ARateChangeShortensAWaitInProgress) {
  Event never(EventType::Notification, false);
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  // A real hour at rate 1; the test's time-out would end it long before, were the rate ignored.
  ThreadRef thread = StartThread([&] { status = WaitForSingleObject(never, Duration::Seconds(3600)); });
  ASSERT_TRUE(Eventually([&] { return verifier::TimedWaitsInProgress() == 1; }));
  // At a million to one, the hour of kernel time passes in about 3.6 ms of real time, so the wait
  // ends only if its deadline follows the new rate.
  clock::SetRate(1e6);
  WaitForThread(thread);
  EXPECT_EQ(status.load(), STATUS_TIMEOUT);
}

TEST(Clock, AFastClockShortensDelays) {
  // At rate 1000 the 2 s delay takes about 2 ms of real time; the real-time bound of 2 s fails
  // only if the delay runs on real time.
  test::FastClock fast(1000.0);
  uint64_t before = QueryInterruptTime();
  auto realBefore = std::chrono::steady_clock::now();
  DelayExecution(Duration::Seconds(2));
  EXPECT_GE(QueryInterruptTime() - before, uint64_t(Duration::Seconds(2).ticks));
  EXPECT_LT(std::chrono::steady_clock::now() - realBefore, std::chrono::seconds(2));
}

TEST(Clock, StallExecutionBusyWaitsOnKernelTimeAtAnyLevel) {
  test::FastClock fast(100.0);
  uint64_t before = QueryInterruptTime();
  {
    // At dispatch level the stall must spin rather than wait; at rate 100 its 100 ms of kernel
    // time is about 1 ms of real time.
    DispatchLevelScope dispatch;
    StallExecution(Duration::Milliseconds(100));
  }
  EXPECT_GE(QueryInterruptTime() - before, uint64_t(Duration::Milliseconds(100).ticks));
}

TEST(Clock, DurationConvertsUnits) {
  // A tick is 100 ns: 3 µs is 30 ticks and 2 ms is 20,000.
  EXPECT_EQ(Duration::Microseconds(3).ticks, 30);
  EXPECT_EQ(Duration::Milliseconds(2).ticks, 20'000);
  EXPECT_EQ(Duration::Seconds(1).ToMilliseconds(), 1000);
  // 9,990,000 ticks against 10,000,000.
  EXPECT_LT(Duration::Milliseconds(999), Duration::Seconds(1));
}

}  // namespace
}  // namespace kernel

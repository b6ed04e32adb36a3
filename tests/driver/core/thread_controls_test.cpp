// Starting and stopping adapter threads: a second start does nothing, a stop of a thread that
// does not run does nothing, a failed creation leaves the running flag set until a stop, starts
// and stops from several threads at once never start a thread twice, and a cancelled query starts
// again what it stopped.
#include "driver/core/thread_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "device/profile.h"
#include "driver/client/monitor_thread.h"
#include "driver/core/adapter_threads.h"
#include "driver/link/status_reader.h"
#include "kernel/irp.h"
#include "kernel/thread.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

// A thread body that counts its runs and waits for its stop event.
struct Body {
  // Shared with StartControlledThread and StopControlledThread through Controls(). The tests read
  // 0 as "not running" and 1 as "running". A failed creation still leaves it at 1, as the third
  // test checks.
  std::atomic<uint8_t> running{0};
  // A notification event that starts unsignalled. After a stop of a running thread the tests
  // expect it to be signalled, and after a stop of a thread that never ran they expect it to stay
  // unsignalled.
  kernel::Event stopEvent{kernel::EventType::Notification, false};
  kernel::ThreadRef thread;
  // started counts every run of Main. alive counts the bodies that are between their increment and
  // their decrement, so a value above 1 would mean two threads ran at the same time.
  std::atomic<int> started{0};
  std::atomic<int> alive{0};

  // Hands the three shared fields to the start and stop functions. The tests read these same
  // fields afterwards to see what a start or stop did.
  ThreadControls Controls() { return {running, stopEvent, thread}; }

  // Counts the run, then blocks until stopEvent is signalled, so alive stays at 1 for the thread's
  // whole life. When a stop returns and alive is 0, the stop waited for the thread to end.
  static void Main(void* context) {
    auto& body = *static_cast<Body*>(context);
    body.started.fetch_add(1);
    body.alive.fetch_add(1);
    (void)kernel::WaitForSingleObject(body.stopEvent);
    body.alive.fetch_sub(1);
  }
};

class ThreadControlsTest : public AdapterTest {};

TEST_F(ThreadControlsTest, ASecondStartDoesNothingAndAStopEndsTheThread) {
  Body body;
  ASSERT_EQ(StartControlledThread(adapter, body.Controls(), &Body::Main, &body), STATUS_SUCCESS);
  // The flag is already set, so this start returns success without creating a thread, and started
  // stays at 1.
  ASSERT_EQ(StartControlledThread(adapter, body.Controls(), &Body::Main, &body), STATUS_SUCCESS);
  StopControlledThread(adapter, body.Controls());
  EXPECT_EQ(body.started.load(), 1);
  EXPECT_EQ(body.alive.load(), 0) << "the stop waits for the thread to end";
  EXPECT_EQ(body.running.load(), 0);
  EXPECT_FALSE(body.thread);
  EXPECT_TRUE(body.stopEvent.ReadState());
}

TEST_F(ThreadControlsTest, StoppingAThreadThatDoesNotRunChangesNothing) {
  Body body;
  StopControlledThread(adapter, body.Controls());
  EXPECT_EQ(body.running.load(), 0);
  EXPECT_FALSE(body.stopEvent.ReadState()) << "no stop event for a thread that was never asked to run";
  EXPECT_FALSE(body.thread);
}

TEST_F(ThreadControlsTest, AFailedCreationKeepsTheFlagUntilAStop) {
  Body body;
  // From here until ClearThreadFaults, creating a thread with Main as its entry fails, so the
  // start below has no thread to create.
  kernel::verifier::FailThreadCreation(&Body::Main);
  EXPECT_EQ(StartControlledThread(adapter, body.Controls(), &Body::Main, &body), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(body.running.load(), 1);
  EXPECT_FALSE(body.thread);
  kernel::verifier::ClearThreadFaults();
  // The flag says "running", so a start does nothing until a stop clears it.
  EXPECT_EQ(StartControlledThread(adapter, body.Controls(), &Body::Main, &body), STATUS_SUCCESS);
  // Zero runs confirms that the start above returned success without creating anything.
  EXPECT_EQ(body.started.load(), 0);
  // Clears the flag even though no thread exists, which lets the next start create one.
  StopControlledThread(adapter, body.Controls());
  ASSERT_EQ(StartControlledThread(adapter, body.Controls(), &Body::Main, &body), STATUS_SUCCESS);
  StopControlledThread(adapter, body.Controls());
  EXPECT_EQ(body.started.load(), 1);
}

TEST_F(ThreadControlsTest, StartsAndStopsFromSeveralThreadsNeverRunTwoThreads) {
  Body body;
  std::atomic<int> mostAlive{0};
  std::vector<std::thread> callers;
  // Four callers each take 50 steps. Because of (i + t) % 2, callers with an even t start on even
  // steps and callers with an odd t stop, so starts and stops collide on every step.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 2 == 0) {
          (void)StartControlledThread(adapter, body.Controls(), &Body::Main, &body);
        } else {
          StopControlledThread(adapter, body.Controls());
        }
        int alive = body.alive.load();
        int seen = mostAlive.load();
        // A lock-free running maximum. compare_exchange_weak reloads seen when it fails, and the
        // loop ends once the stored maximum is at least alive.
        while (alive > seen && !mostAlive.compare_exchange_weak(seen, alive)) {
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // Ends whatever thread the last callers left running, so that alive can reach 0.
  StopControlledThread(adapter, body.Controls());
  EXPECT_LE(mostAlive.load(), 1);
  EXPECT_EQ(body.alive.load(), 0);
  EXPECT_GE(body.started.load(), 1);
}

}  // namespace
}  // namespace driver::test

namespace driver::test {
namespace {

// A started adapter whose outputs detect monitors and carry audio: all four adapter threads run.
class AdapterThreadsTest : public DriverChainTest {
 protected:
  void SetUp() override {
    ChainOptions options;
    options.profile = device::profiles::DualOutputAudioRoute();
    ASSERT_TRUE(StartChain(options));
  }
  // True only if all four thread handles are set. NoneRunning is true only if none are, so a mix
  // of running and stopped threads makes both false.
  bool Running() {
    return adapter().sendThread && adapter().statusReader->thread && adapter().monitorThread &&
           adapter().audioRoute.routeThread;
  }
  bool NoneRunning() {
    return !adapter().sendThread && !adapter().statusReader->thread && !adapter().monitorThread &&
           !adapter().audioRoute.routeThread;
  }
};

TEST_F(AdapterThreadsTest, ACancelledQueryStartsAgainExactlyTheThreadsItStopped) {
  ASSERT_TRUE(Running());
  EXPECT_EQ(adapter().monitorThreadWanted, 1);
  EXPECT_EQ(adapter().audioWorkerWanted, 1);
  // Both pairs run in turn on the same adapter, so the second query also checks that the threads
  // the first cancel started can be stopped again.
  for (auto [query, cancel] : {std::pair{kernel::IRP_MN_QUERY_STOP_DEVICE, kernel::IRP_MN_CANCEL_STOP_DEVICE},
                               std::pair{kernel::IRP_MN_QUERY_REMOVE_DEVICE, kernel::IRP_MN_CANCEL_REMOVE_DEVICE}}) {
    ASSERT_EQ(Pnp(query), STATUS_SUCCESS);
    EXPECT_TRUE(NoneRunning());
    // The query records in quiescedThreads the monitor and audio-worker bits of the threads it
    // stopped. The cancel restarts from these bits.
    EXPECT_EQ(adapter().quiescedThreads & (quiesced::kMonitorThread | quiesced::kAudioWorker),
              quiesced::kMonitorThread | quiesced::kAudioWorker);
    ASSERT_EQ(Pnp(cancel), STATUS_SUCCESS);
    EXPECT_TRUE(Running());
  }
}

TEST_F(AdapterThreadsTest, AThreadThatWasNotRunningIsNotStartedByACancel) {
  // With the monitor thread stopped before the query, the query has no monitor thread to stop, so
  // its bit stays clear and the cancel must leave that thread off.
  StopMonitorThread(adapter());
  ASSERT_EQ(Pnp(kernel::IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(adapter().quiescedThreads & quiesced::kMonitorThread, 0u);
  ASSERT_EQ(Pnp(kernel::IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(adapter().monitorThread);
  EXPECT_TRUE(adapter().audioRoute.routeThread);
}

}  // namespace
}  // namespace driver::test

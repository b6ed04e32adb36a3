// System threads (creation, waiting, ending from inside, reference counting, owners) and the
// work queue.
#include "kernel/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/irql.h"
#include "kernel/machine.h"
#include "kernel/sync.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using test::Eventually;
using test::StartThread;
using test::WaitForThread;

// irql starts at Dispatch, so a routine that never ran fails the Passive check. The routine sets
// done last, after the other fields are written.
struct Observed {
  Irql irql = Irql::Dispatch;
  std::thread::id id;
  Event done{EventType::Notification, false};
};

void Observe(void* context) {
  auto* observed = static_cast<Observed*>(context);
  observed->irql = CurrentIrql();
  observed->id = std::this_thread::get_id();
  observed->done.Set();
}

// The address of an int gives each test its own distinct owner pointer.
DeviceObject* FakeDevice(int& storage) { return reinterpret_cast<DeviceObject*>(&storage); }

TEST(SystemThread, RunsItsRoutineAtPassiveLevelOnAnotherThread) {
  Observed observed;
  ThreadRef thread;
  ASSERT_EQ(CreateSystemThread(nullptr, Observe, &observed, &thread), STATUS_SUCCESS);
  ASSERT_TRUE(thread);
  // Waiting on the thread object returns once the routine has finished.
  EXPECT_EQ(WaitForSingleObject(*thread.get()), STATUS_SUCCESS);
  EXPECT_TRUE(thread.get()->HasEnded());
  EXPECT_EQ(observed.irql, Irql::Passive);
  EXPECT_NE(observed.id, std::this_thread::get_id());
}

TEST(SystemThread, ItsObjectIsSignalledOnlyWhenItEnds) {
  Event stop(EventType::Notification, false);
  ThreadRef thread = StartThread([&] { (void)WaitForSingleObject(stop); });
  // Before stop is set, a zero-time wait on the running thread times out. The thread object can
  // also be passed to WaitForAnyObject.
  EXPECT_EQ(WaitForSingleObject(*thread.get(), Duration{0}), STATUS_TIMEOUT);
  EXPECT_FALSE(thread.get()->HasEnded());
  stop.Set();
  EXPECT_EQ(WaitForAnyObject({thread.get()}), STATUS_WAIT_0);
  EXPECT_TRUE(thread.get()->HasEnded());
}

struct Terminating {
  bool beforeTerminate = false;
  bool afterTerminate = false;
  bool guardDestroyed = false;
};

struct Guard {
  bool* destroyed;
  ~Guard() { *destroyed = true; }
};

// TerminateSystemThread does not return, yet the guard's destructor runs, so the thread ends by
// unwinding its stack. This also skips the line after the call in TerminatingRoutine.
void Terminate(Terminating& state) {
  Guard guard{&state.guardDestroyed};
  state.beforeTerminate = true;
  TerminateSystemThread(STATUS_SUCCESS);
  state.afterTerminate = true;  // never reached
}

void TerminatingRoutine(void* context) {
  auto* state = static_cast<Terminating*>(context);
  Terminate(*state);
  state->afterTerminate = true;
}

TEST(SystemThread, TerminateSystemThreadEndsTheThreadFromInside) {
  Terminating state;
  ThreadRef thread;
  ASSERT_EQ(CreateSystemThread(nullptr, TerminatingRoutine, &state, &thread), STATUS_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(*thread.get()), STATUS_SUCCESS);
  EXPECT_TRUE(state.beforeTerminate);
  EXPECT_FALSE(state.afterTerminate);
  EXPECT_TRUE(state.guardDestroyed);  // the frames in between were unwound
}

TEST(SystemThread, TheObjectOutlivesTheCreatorsReference) {
  Event stop(EventType::Notification, false);
  std::atomic<bool> ran{false};
  int owner = 0;
  {
    // The creator's reference ends with this block while the thread is still waiting on stop.
    ThreadRef thread = StartThread(
        [&] {
          (void)WaitForSingleObject(stop);
          ran = true;
        },
        FakeDevice(owner));
  }  // the running thread still holds its own reference
  EXPECT_EQ(verifier::RunningThreadsOwnedBy(FakeDevice(owner)), 1u);
  stop.Set();
  // The count falls to zero only once the routine returns after stop is set.
  ASSERT_TRUE(Eventually([&] { return verifier::RunningThreadsOwnedBy(FakeDevice(owner)) == 0; }));
  EXPECT_TRUE(ran.load());
}

TEST(SystemThread, ExtraReferencesKeepTheObjectAfterTheThreadEnds) {
  ThreadRef first = StartThread([] {});
  // The count taken by Reference is what lets second keep the object after first's Reset.
  first.get()->Reference();
  ThreadRef second(first.get());
  WaitForThread(first);
  first.Reset();
  EXPECT_TRUE(second.get()->HasEnded());
  // An ended thread's object stays signalled for anyone still holding it.
  EXPECT_EQ(WaitForSingleObject(*second.get(), Duration{0}), STATUS_SUCCESS);
}

TEST(SystemThread, NoReferenceIsHandedOutWhenNoneIsAskedFor) {
  Event done(EventType::Notification, false);
  auto routine = [](void* context) { static_cast<Event*>(context)->Set(); };
  // With a null out-parameter the thread still runs, and the done event is the only way to see
  // that it did.
  ASSERT_EQ(CreateSystemThread(nullptr, routine, &done, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(done), STATUS_SUCCESS);
}

TEST(SystemThread, RunningThreadsAreCountedPerOwnerUntilTheyEnd) {
  int deviceA = 0;
  int deviceB = 0;
  Event stop(EventType::Notification, false);
  auto wait = [&] { (void)WaitForSingleObject(stop); };
  ThreadRef a1 = StartThread(wait, FakeDevice(deviceA));
  ThreadRef a2 = StartThread(wait, FakeDevice(deviceA));
  ThreadRef b = StartThread(wait, FakeDevice(deviceB));
  EXPECT_EQ(verifier::RunningThreadsOwnedBy(FakeDevice(deviceA)), 2u);
  EXPECT_EQ(verifier::RunningThreadsOwnedBy(FakeDevice(deviceB)), 1u);
  stop.Set();
  WaitForThread(a1);
  WaitForThread(a2);
  WaitForThread(b);
  // A thread that was waited for is no longer running, with no delay.
  EXPECT_EQ(verifier::RunningThreadsOwnedBy(FakeDevice(deviceA)), 0u);
  EXPECT_EQ(verifier::RunningThreadsOwnedBy(FakeDevice(deviceB)), 0u);
}

struct WorkObserved {
  Irql irql = Irql::Dispatch;
  std::thread::id id;
  Event done{EventType::Notification, false};
};

TEST(WorkQueue, RunsWorkAtPassiveLevelOnAWorkerThread) {
  WorkObserved observed;
  {
    DispatchLevelScope dispatch;  // queueing is allowed at dispatch level
    // The work routine runs later at Passive on a worker thread, even though it was queued at
    // Dispatch.
    QueueWork(
        [](void* context) {
          auto* observed = static_cast<WorkObserved*>(context);
          observed->irql = CurrentIrql();
          observed->id = std::this_thread::get_id();
          observed->done.Set();
        },
        &observed);
  }
  EXPECT_EQ(WaitForSingleObject(observed.done), STATUS_SUCCESS);
  EXPECT_EQ(observed.irql, Irql::Passive);
  EXPECT_NE(observed.id, std::this_thread::get_id());
}

TEST(WorkQueue, ShutdownRunsTheWorkStillQueuedIncludingWhatItQueues) {
  // The routines cannot capture anything, so the counter is static. It is reset because it would
  // keep its value from an earlier run of the test.
  static std::atomic<int> runs{0};
  runs = 0;
  // More slow items than workers, so that some are still queued when the shutdown begins; each
  // queues a follower while the queue drains.
  for (int i = 0; i < 5; ++i) {
    QueueWork(
        [](void*) {
          DelayExecution(Duration::Milliseconds(5));
          ++runs;
          QueueWork([](void*) { ++runs; }, nullptr);
        },
        nullptr);
  }
  // Shutdown waits for the five slow items and for the five followers they queue while the queue
  // drains, 10 runs in all. Boot then brings the machine back up for the tests that follow.
  EXPECT_EQ(machine::Shutdown(), "");
  EXPECT_EQ(runs.load(), 10);
  machine::Boot();
}

}  // namespace
}  // namespace kernel

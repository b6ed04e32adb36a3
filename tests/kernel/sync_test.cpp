// Spin locks, events, kernel mutexes and waits on one or several objects: what each releases,
// in which order, and what a satisfied wait does to the object.
#include "kernel/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/irql.h"
#include "kernel/thread.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using test::Eventually;
using test::StartThread;
using test::WaitForThread;

// A zero timeout makes a wait check the state once and return at once, with STATUS_TIMEOUT when
// the object is not signalled.
constexpr Timeout kPoll = Duration{0};

TEST(Event, SetAndResetReturnThePreviousState) {
  Event event(EventType::Notification, false);
  EXPECT_FALSE(event.ReadState());
  // Set and Reset each return the state from before the call, so only the first Set and the first
  // Reset report a change.
  EXPECT_FALSE(event.Set());
  EXPECT_TRUE(event.Set());
  EXPECT_TRUE(event.ReadState());
  EXPECT_TRUE(event.Reset());
  EXPECT_FALSE(event.Reset());
  EXPECT_FALSE(event.ReadState());
}

TEST(Event, InitialStateIsTheOneGiven) {
  Event set(EventType::Synchronization, true);
  Event clear(EventType::Notification, false);
  EXPECT_TRUE(set.ReadState());
  EXPECT_FALSE(clear.ReadState());
}

TEST(Event, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
  Event event(EventType::Notification, false);
  std::atomic<int> released{0};
  std::vector<ThreadRef> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(StartThread([&] {
      EXPECT_EQ(WaitForSingleObject(event), STATUS_SUCCESS);
      ++released;
    }));
  }
  // The Set must come only after all three threads are waiting. A thread that reached its wait
  // after the Set would pass anyway and prove nothing.
  ASSERT_TRUE(Eventually([&] { return verifier::WaitersOn(event) == 3; }));
  EXPECT_EQ(released.load(), 0);
  event.Set();
  for (ThreadRef& thread : threads) WaitForThread(thread);
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(event.ReadState());
  // A satisfied wait leaves a notification event signalled. Only Reset clears it.
  EXPECT_EQ(WaitForSingleObject(event, kPoll), STATUS_SUCCESS);
  EXPECT_TRUE(event.ReadState());
}

TEST(Event, SynchronizationEventReleasesExactlyOneWaiterPerSet) {
  Event event(EventType::Synchronization, false);
  std::atomic<int> released{0};
  std::vector<ThreadRef> threads;
  for (int i = 0; i < 2; ++i) {
    threads.push_back(StartThread([&] {
      EXPECT_EQ(WaitForSingleObject(event), STATUS_SUCCESS);
      ++released;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return verifier::WaitersOn(event) == 2; }));
  // Set returns false, the state before it. The waiter count drops to 1 immediately, with no
  // waiting for the thread to run.
  EXPECT_FALSE(event.Set());
  // The set went to one waiter and left the event clear for the other.
  EXPECT_EQ(verifier::WaitersOn(event), 1u);
  EXPECT_FALSE(event.ReadState());
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  event.Set();
  for (ThreadRef& thread : threads) WaitForThread(thread);
  EXPECT_EQ(released.load(), 2);
  // The second Set is also used up by the thread it releases, so the event ends clear.
  EXPECT_FALSE(event.ReadState());
}

TEST(Event, SynchronizationEventIsClearedByTheWaitItSatisfies) {
  Event event(EventType::Synchronization, true);
  EXPECT_EQ(WaitForSingleObject(event, kPoll), STATUS_SUCCESS);
  EXPECT_FALSE(event.ReadState());
  // The first poll used up the signal, so the second finds the event clear.
  EXPECT_EQ(WaitForSingleObject(event, kPoll), STATUS_TIMEOUT);
}

TEST(Event, SetWithNobodyWaitingKeepsASynchronizationEventSignalled) {
  Event event(EventType::Synchronization, false);
  event.Set();
  EXPECT_TRUE(event.ReadState());
  // The 5-second limit only bounds the test; the Set left the event signalled, so the wait returns
  // at once.
  EXPECT_EQ(WaitForSingleObject(event, Duration::Seconds(5)), STATUS_SUCCESS);
  EXPECT_FALSE(event.ReadState());
}

TEST(Wait, ZeroTimeOutPollsAndTimesOutAtOnce) {
  test::HeldClock held;  // even with time standing still, a poll returns
  Event event(EventType::Notification, false);
  EXPECT_EQ(WaitForSingleObject(event, kPoll), STATUS_TIMEOUT);
  EXPECT_EQ(WaitForAnyObject({&event}, kPoll), STATUS_TIMEOUT);
}

TEST(Wait, TimedWaitOnAnUnsignalledObjectTimesOut) {
  Event event(EventType::Notification, false);
  uint64_t before = QueryInterruptTime();
  EXPECT_EQ(WaitForSingleObject(event, Duration::Milliseconds(20)), STATUS_TIMEOUT);
  // The elapsed interrupt time must cover at least the full 20 ms in ticks, so the wait cannot end
  // early.
  EXPECT_GE(QueryInterruptTime() - before, uint64_t(Duration::Milliseconds(20).ticks));
}

TEST(Wait, WaitAnyReturnsTheLowestSignalledIndex) {
  Event first(EventType::Notification, false);
  Event second(EventType::Notification, false);
  Event third(EventType::Synchronization, false);
  third.Set();
  second.Set();
  // Both second and third are signalled. The lowest index, 1, wins, and STATUS_WAIT_0 + 1 is how
  // that index is reported.
  EXPECT_EQ(WaitForAnyObject({&first, &second, &third}, kPoll), STATUS_WAIT_0 + 1);
  // The synchronization event that did not satisfy the wait keeps its state.
  EXPECT_TRUE(third.ReadState());
  EXPECT_EQ(WaitForAnyObject({&first, &third}, kPoll), STATUS_WAIT_1);
  // Here third is at index 1 and satisfies the wait, so the synchronization event is cleared.
  EXPECT_FALSE(third.ReadState());
  first.Set();
  // first at index 0 wins even though second is also still signalled.
  EXPECT_EQ(WaitForAnyObject({&first, &second}, kPoll), STATUS_WAIT_0);
}

TEST(Wait, WaitAnyTimesOutWhenNothingIsSignalled) {
  Event first(EventType::Notification, false);
  Event second(EventType::Synchronization, false);
  EXPECT_EQ(WaitForAnyObject({&first, &second}, Duration::Milliseconds(10)), STATUS_TIMEOUT);
  // A timed-out wait removes itself from every object it was waiting on.
  EXPECT_EQ(verifier::WaitersOn(first), 0u);
  EXPECT_EQ(verifier::WaitersOn(second), 0u);
}

TEST(Wait, WaitAnyIsSatisfiedByTheObjectSignalledLater) {
  Event stop(EventType::Notification, false);
  Event work(EventType::Synchronization, false);
  NTSTATUS status = STATUS_PENDING;
  ThreadRef thread = StartThread([&] { status = WaitForAnyObject({&stop, &work}); });
  // The thread waits with no timeout. Setting work only once it is counted as a waiter checks the
  // wake-up path instead of an immediate return.
  ASSERT_TRUE(Eventually([&] { return verifier::WaitersOn(work) == 1; }));
  work.Set();
  WaitForThread(thread);
  EXPECT_EQ(status, STATUS_WAIT_1);
  EXPECT_FALSE(work.ReadState());
  // The satisfied wait cleared work and also left stop with no waiter.
  EXPECT_EQ(verifier::WaitersOn(stop), 0u);
}

// Releases a mutex that a wait acquired (the lock analysis cannot see that acquisition).
void ReleaseAcquiredByWait(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.Release(); }

// The lock analysis treats a capability as held once; re-entrance is the kernel mutex's own.
bool AcquireAgain(Mutex& mutex, Timeout timeout) NO_THREAD_SAFETY_ANALYSIS { return mutex.TryAcquire(timeout); }

TEST(Mutex, IsReentrantForItsOwner) {
  Mutex mutex;
  EXPECT_FALSE(mutex.OwnedByCurrentThread());
  EXPECT_EQ(mutex.Acquire(), STATUS_SUCCESS);
  // The owner gets the mutex again at once, even with a zero timeout. Each acquisition needs its
  // own release.
  EXPECT_TRUE(AcquireAgain(mutex, Duration{0}));
  EXPECT_TRUE(mutex.OwnedByCurrentThread());
  ReleaseAcquiredByWait(mutex);
  EXPECT_TRUE(mutex.OwnedByCurrentThread());  // still held once
  mutex.Release();
  EXPECT_FALSE(mutex.OwnedByCurrentThread());
}

TEST(Mutex, AnotherThreadTimesOutWhileItIsOwned) {
  Mutex mutex;
  EXPECT_EQ(mutex.Acquire(), STATUS_SUCCESS);
  NTSTATUS polled = STATUS_PENDING;
  NTSTATUS timed = STATUS_PENDING;
  bool ownedThere = true;
  ThreadRef thread = StartThread([&] {
    // While the main thread owns the mutex, both the poll and the 20 ms wait fail. Ownership is
    // reported per thread.
    polled = mutex.Acquire(Duration{0});
    timed = mutex.Acquire(Duration::Milliseconds(20));
    ownedThere = mutex.OwnedByCurrentThread();
  });
  WaitForThread(thread);
  EXPECT_EQ(polled, STATUS_TIMEOUT);
  EXPECT_EQ(timed, STATUS_TIMEOUT);
  EXPECT_FALSE(ownedThere);
  EXPECT_TRUE(mutex.OwnedByCurrentThread());
  mutex.Release();
}

TEST(Mutex, ReleaseHandsItToTheWaitingThread) {
  Mutex mutex;
  EXPECT_EQ(mutex.Acquire(), STATUS_SUCCESS);
  bool ownedThere = false;
  ThreadRef thread = StartThread([&] {
    if (!mutex.TryAcquire(Duration::Seconds(60))) return;
    ownedThere = mutex.OwnedByCurrentThread();
    mutex.Release();
  });
  // EXPECT rather than ASSERT, so a failure still reaches the Release below and the thread is not
  // left waiting for up to 60 seconds.
  EXPECT_TRUE(Eventually([&] { return verifier::WaitersOn(mutex) == 1; }));
  mutex.Release();
  WaitForThread(thread);
  EXPECT_TRUE(ownedThere);
  EXPECT_FALSE(mutex.OwnedByCurrentThread());
}

TEST(Mutex, AWaitThatItSatisfiesMakesTheWaiterItsOwner) {
  Mutex mutex;
  Event never(EventType::Notification, false);
  // The free mutex satisfies the wait at index 1, and that wait makes the caller its owner.
  EXPECT_EQ(WaitForAnyObject({&never, &mutex}, kPoll), STATUS_WAIT_1);
  EXPECT_TRUE(mutex.OwnedByCurrentThread());
  EXPECT_EQ(WaitForSingleObject(mutex), STATUS_SUCCESS);  // re-entrant through a wait too
  ReleaseAcquiredByWait(mutex);
  EXPECT_TRUE(mutex.OwnedByCurrentThread());
  ReleaseAcquiredByWait(mutex);
  EXPECT_FALSE(mutex.OwnedByCurrentThread());
}

TEST(Mutex, ExcludesOtherThreads) {
  Mutex mutex;
  int counter = 0;  // guarded by mutex; ThreadSanitizer checks the exclusion
  auto body = [&] {
    for (int i = 0; i < 2000; ++i) {
      // The guard acquires the mutex for each increment and releases it when the iteration ends. 2
      // × 2000 = 4000 holds only if no increment is lost.
      MutexGuard guard(mutex);
      ++counter;
    }
  };
  ThreadRef a = StartThread(body);
  ThreadRef b = StartThread(body);
  WaitForThread(a);
  WaitForThread(b);
  EXPECT_EQ(counter, 4000);
}

TEST(SpinLock, RaisesToDispatchAndRestoresTheLevel) {
  SpinLock lock;
  ASSERT_EQ(CurrentIrql(), Irql::Passive);
  lock.Acquire();
  // Acquiring the lock raises the level to Dispatch, and releasing it returns to the level from
  // before.
  EXPECT_EQ(CurrentIrql(), Irql::Dispatch);
  lock.Release();
  EXPECT_EQ(CurrentIrql(), Irql::Passive);
  {
    DispatchLevelScope dispatch;
    // When the thread is already at Dispatch, the guard leaves the level there. Leaving both
    // scopes returns it to Passive.
    SpinLockGuard guard(lock);
    EXPECT_EQ(CurrentIrql(), Irql::Dispatch);
  }
  EXPECT_EQ(CurrentIrql(), Irql::Passive);
}

TEST(SpinLock, ExcludesOtherThreads) {
  SpinLock lock;
  int counter = 0;  // guarded by lock; ThreadSanitizer checks the exclusion
  auto body = [&] {
    for (int i = 0; i < 20000; ++i) {
      SpinLockGuard guard(lock);
      ++counter;
    }
  };
  ThreadRef a = StartThread(body);
  ThreadRef b = StartThread(body);
  WaitForThread(a);
  WaitForThread(b);
  // 2 × 20000 = 40000 holds only if no increment is lost.
  EXPECT_EQ(counter, 40000);
}

TEST(SpinLock, ALockMayBeTakenAgainAfterRelease) {
  SpinLock first;
  SpinLock second;
  {
    SpinLockGuard guard(first);
  }
  {
    SpinLockGuard guard(second);
  }
  {
    // Taking first again after other locks were used leaves the level back at Passive each time.
    SpinLockGuard guard(first);
  }
  EXPECT_EQ(CurrentIrql(), Irql::Passive);
}

TEST(Irql, RaiseReturnsThePreviousLevelAndLowerRestoresIt) {
  EXPECT_EQ(CurrentIrql(), Irql::Passive);
  Irql previous = RaiseIrql(Irql::Dispatch);
  EXPECT_EQ(previous, Irql::Passive);
  EXPECT_EQ(CurrentIrql(), Irql::Dispatch);
  EXPECT_EQ(RaiseIrql(Irql::Dispatch), Irql::Dispatch);  // raising to the same level is fine
  LowerIrql(Irql::Dispatch);
  // Lowering goes in reverse order, ending at the level that the first raise returned.
  LowerIrql(previous);
  EXPECT_EQ(CurrentIrql(), Irql::Passive);
}

TEST(Irql, IsTrackedPerThread) {
  Event go(EventType::Notification, false);
  // It starts at Dispatch, so the check fails if the thread never recorded its level.
  Irql there = Irql::Dispatch;
  ThreadRef thread = StartThread([&] {
    (void)WaitForSingleObject(go);
    there = CurrentIrql();
  });
  {
    DispatchLevelScope dispatch;
    // The other thread is released while this thread is at Dispatch. It still reads Passive, so
    // the level belongs to each thread.
    go.Set();
  }
  WaitForThread(thread);
  EXPECT_EQ(there, Irql::Passive);
}

}  // namespace
}  // namespace kernel

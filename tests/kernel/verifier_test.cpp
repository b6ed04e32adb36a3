// The verifier: every rule of the lower half of the kernel layer shown firing (the process stops
// with a message naming the rule), and the report of what a machine's shutdown finds left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kernel/clock.h"
#include "kernel/irql.h"
#include "kernel/machine.h"
#include "kernel/pool.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using testing::HasSubstr;
using test::StartThread;
using test::WaitForThread;

// Pool tag shared by the tests; the reports and death messages quote it as 'Test', which the
// expected patterns below rely on.
constexpr PoolTag kTag("Test");

// Builds the expected start of a death message; EXPECT_DEATH treats it as a regular expression
// searched for in the child's output, so details such as those matched in the pool tests may
// follow the rule name.
std::string Rule(const char* rule) { return std::string("VERIFIER: ") + rule; }

// The breaches below are what the lock analysis exists to prevent; these helpers hide them from
// it so that the verifier can be shown catching them at run time.
void AcquireAgain(SpinLock& lock) NO_THREAD_SAFETY_ANALYSIS { lock.Acquire(); }
void ReleaseNotHeld(SpinLock& lock) NO_THREAD_SAFETY_ANALYSIS { lock.Release(); }
void AcquireAndKeep(SpinLock& lock) NO_THREAD_SAFETY_ANALYSIS { lock.Acquire(); }
void ReleaseNotOwned(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.Release(); }
// The returned status is discarded; the mutex is meant to stay owned after the helper returns.
void AcquireAndKeep(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS { (void)mutex.Acquire(); }

// Each blocking call dies even with a 1 ms time-out: at dispatch level any wait that may block
// breaks the rule, not only an endless one. Each statement runs in its own child process, so the
// raised level never reaches the next.
TEST(VerifierDeathTest, BlockingWaitAtDispatchLevel) {
  Event event(EventType::Notification, false);
  EXPECT_DEATH(
      {
        DispatchLevelScope dispatch;
        (void)WaitForSingleObject(event, Duration::Milliseconds(1));
      },
      Rule(verifier::rule::kWaitAtDispatch));
  EXPECT_DEATH(
      {
        DispatchLevelScope dispatch;
        (void)WaitForAnyObject({&event});
      },
      Rule(verifier::rule::kWaitAtDispatch));
  EXPECT_DEATH(
      {
        DispatchLevelScope dispatch;
        DelayExecution(Duration::Milliseconds(1));
      },
      Rule(verifier::rule::kWaitAtDispatch));
}

// The event starts signaled and the time-out is zero, so the call only polls and returns at once;
// dispatch level permits this, unlike the blocking calls above.
TEST(VerifierDeathTest, APollAtDispatchLevelIsAllowed) {
  Event event(EventType::Notification, true);
  DispatchLevelScope dispatch;
  EXPECT_EQ(WaitForSingleObject(event, Duration{0}), STATUS_SUCCESS);
}

// How a case reaches dispatch level, and how it asks for a kernel mutex there.
enum class Raised { Scope, SpinLock };
enum class Ask { Acquire, Wait };

// Asks for the mutex at dispatch level and gives back what it got; returns the answer.
NTSTATUS AskAtDispatch(Mutex& mutex, Timeout timeout, Raised raised, Ask ask) NO_THREAD_SAFETY_ANALYSIS {
  // Holding a spin lock is the second way to reach dispatch level; the lock is local, so no other
  // case can be holding it.
  SpinLock lock;
  // Empty unless the case raises through a scope; once emplaced it keeps the level raised until
  // the function returns, after the status has been captured.
  std::optional<DispatchLevelScope> scope;
  if (raised == Raised::SpinLock) lock.Acquire();
  else scope.emplace();
  const NTSTATUS status = ask == Ask::Acquire ? mutex.Acquire(timeout) : WaitForSingleObject(mutex, timeout);
  // A mutex that was taken is handed back at once, still at dispatch level, so the next case finds
  // it free.
  if (status == STATUS_SUCCESS) mutex.Release();
  // Released after the mutex, the reverse of the order the two were taken in.
  if (raised == Raised::SpinLock) lock.Release();
  return status;
}

// At dispatch level a kernel mutex may be tried, never waited for: a zero time-out polls (the
// mutex is taken when free and refused at once when another thread owns it); any other time-out
// stops the process.
TEST(VerifierDeathTest, KernelMutexAtDispatchLevelIsOnlyTried) {
  // One way of asking: the time-out, how dispatch level is reached, which call is used, and
  // whether the verifier lets it through.
  struct Case {
    const char* name;
    Timeout timeout;
    Raised raised;
    Ask ask;
    bool allowed;
  };
  const Case cases[] = {
      {"acquire, zero time-out", Duration{0}, Raised::Scope, Ask::Acquire, true},
      {"wait holding a spin lock, zero time-out", Duration{0}, Raised::SpinLock, Ask::Wait, true},
      {"acquire, 1 ms", Duration::Milliseconds(1), Raised::Scope, Ask::Acquire, false},
      {"wait holding a spin lock, 1 ms", Duration::Milliseconds(1), Raised::SpinLock, Ask::Wait, false},
      {"acquire, no time-out", kInfinite, Raised::Scope, Ask::Acquire, false},
      {"wait, no time-out", kInfinite, Raised::SpinLock, Ask::Wait, false},
  };
  // One mutex for every case; a death case runs in a child process, so nothing it does to the
  // mutex reaches the parent.
  Mutex mutex;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.allowed) {
      EXPECT_DEATH((void)AskAtDispatch(mutex, c.timeout, c.raised, c.ask), Rule(verifier::rule::kMutexAtDispatch));
      continue;
    }
    // Free, so the zero time-out poll takes it, and AskAtDispatch releases it again before
    // returning.
    EXPECT_EQ(AskAtDispatch(mutex, c.timeout, c.raised, c.ask), STATUS_SUCCESS) << "a free mutex is taken";
    Event owned(EventType::Notification, false);
    Event letGo(EventType::Notification, false);
    // The owner takes the mutex through a guard, signals owned and then blocks on letGo, so the
    // ask below meets a mutex another thread holds.
    ThreadRef owner = StartThread([&] {
      MutexGuard guard(mutex);
      owned.Set();
      (void)WaitForSingleObject(letGo);
    });
    ASSERT_EQ(WaitForSingleObject(owned), STATUS_SUCCESS);
    // The poll must come back with STATUS_TIMEOUT at once instead of waiting for the owner.
    EXPECT_EQ(AskAtDispatch(mutex, c.timeout, c.raised, c.ask), STATUS_TIMEOUT) << "another thread's is refused";
    letGo.Set();
    // Joining lets the guard release the mutex and keeps the captured events alive until the
    // thread is done, before the next case uses the mutex.
    WaitForThread(owner);
  }
}

TEST(VerifierDeathTest, PagedPoolAtDispatchLevel) {
  EXPECT_DEATH(
      {
        DispatchLevelScope dispatch;
        (void)AllocatePool(PoolType::Paged, 8, kTag);
      },
      Rule(verifier::rule::kPagedAtDispatch));
}

TEST(VerifierDeathTest, TwoSpinLocksHeld) {
  SpinLock first;
  SpinLock second;
  // Two different locks held together break one rule; the same lock taken twice, below, breaks a
  // separate one.
  EXPECT_DEATH(
      {
        SpinLockGuard a(first);
        SpinLockGuard b(second);
      },
      Rule(verifier::rule::kTwoSpinLocks));
  EXPECT_DEATH(
      {
        SpinLockGuard a(first);
        AcquireAgain(first);
      },
      Rule(verifier::rule::kSpinLockTwice));
}

TEST(VerifierDeathTest, ReleaseOfASpinLockNotHeld) {
  SpinLock lock;
  // The lock has never been taken in this process.
  EXPECT_DEATH(ReleaseNotHeld(lock), Rule(verifier::rule::kSpinLockNotHeld));
  // Held, but by another thread.
  EXPECT_DEATH(
      {
        Event held(EventType::Notification, false);
        ThreadRef thread = StartThread([&] {
          // Holding the lock puts the thread at dispatch level, so it spins with StallExecution
          // instead of waiting: a wait there would itself break the dispatch-level rule before the
          // release under test. The child dies with the thread still spinning.
          AcquireAndKeep(lock);
          held.Set();
          for (;;) StallExecution(Duration::Milliseconds(1));
        });
        (void)WaitForSingleObject(held);
        ReleaseNotHeld(lock);
      },
      Rule(verifier::rule::kSpinLockNotHeld));
}

TEST(VerifierDeathTest, ReleaseOfAKernelMutexNotOwned) {
  Mutex mutex;
  // No thread has ever acquired this mutex.
  EXPECT_DEATH(ReleaseNotOwned(mutex), Rule(verifier::rule::kMutexNotOwned));
  // A thread that ends owning a mutex is caught when it ends, so the message names the thread rule
  // rather than the release rule.
  EXPECT_DEATH(
      {
        ThreadRef thread = StartThread([&] { AcquireAndKeep(mutex); });
        WaitForThread(thread);  // the thread ends owning it: a breach of its own
      },
      Rule(verifier::rule::kThreadEndedHolding));
}

TEST(VerifierDeathTest, DoubleFreeAndWrongTagAndUnknownBlock) {
  // The pattern requires the block's hex address and its tag in the message.
  EXPECT_DEATH(
      {
        void* block = AllocatePool(PoolType::NonPaged, 16, kTag);
        FreePool(block, kTag);
        FreePool(block, kTag);
      },
      Rule(verifier::rule::kDoubleFree) + ": block 0x[0-9a-f]+ tagged 'Test'");
  EXPECT_DEATH(
      {
        void* block = AllocatePool(PoolType::NonPaged, 16, kTag);
        FreePool(block, PoolTag("Othr"));
      },
      Rule(verifier::rule::kTagMismatch) + ": .* allocated with 'Test' freed with 'Othr'");
  // A stack variable that never came from the pool.
  EXPECT_DEATH(
      {
        int notPool = 0;
        FreePool(&notPool, kTag);
      },
      Rule(verifier::rule::kUnknownBlock));
}

TEST(VerifierDeathTest, InterruptLevelMovesTheWrongWay) {
  // Raising to passive from dispatch would lower the level; the second case lowers to dispatch
  // from the passive level the test runs at, which would raise it.
  EXPECT_DEATH(
      {
        DispatchLevelScope dispatch;
        (void)RaiseIrql(Irql::Passive);
      },
      Rule(verifier::rule::kRaiseLowers));
  EXPECT_DEATH(LowerIrql(Irql::Dispatch), Rule(verifier::rule::kLowerRaises));
}

TEST(VerifierDeathTest, LoweringBelowDispatchWhileHoldingASpinLock) {
  SpinLock lock;
  // The guard keeps the lock held while the level is lowered beneath it.
  EXPECT_DEATH(
      {
        SpinLockGuard guard(lock);
        LowerIrql(Irql::Passive);
      },
      Rule(verifier::rule::kLowerHoldingSpinLock));
}

TEST(VerifierDeathTest, WorkQueuedWhileTheMachineIsDown) {
  // The shutdown happens in the child process only, so the machine stays up for the other tests.
  EXPECT_DEATH(
      {
        (void)machine::Shutdown();
        QueueWork([](void*) {}, nullptr);
      },
      Rule(verifier::rule::kMachineDown));
}

TEST(VerifierDeathTest, ASystemThreadEndsHoldingASpinLock) {
  // Static, so the lambda, which captures nothing, can still name it.
  static SpinLock lock;
  EXPECT_DEATH(
      {
        ThreadRef thread = StartThread([] { AcquireAndKeep(lock); });
        WaitForThread(thread);
      },
      Rule(verifier::rule::kThreadEndedHolding));
}

TEST(VerifierDeathTest, TerminateSystemThreadOutsideASystemThread) {
  // Called from the test's own thread, which was not started as a system thread.
  EXPECT_DEATH(TerminateSystemThread(STATUS_SUCCESS), Rule(verifier::rule::kNotASystemThread));
}

TEST(VerifierDeathTest, CreateSystemThreadAtDispatchLevel) {
  EXPECT_DEATH(
      {
        DispatchLevelScope dispatch;
        (void)StartThread([] {});
      },
      Rule(verifier::rule::kThreadAbovePassive));
}

TEST(VerifierDeathTest, AKernelMutexDeletedWhileOwned) {
  // The mutex is destroyed at the end of the block while still owned.
  EXPECT_DEATH(
      {
        Mutex mutex;
        AcquireAndKeep(mutex);
      },
      Rule(verifier::rule::kMutexDeletedOwned));
}

TEST(VerifierDeathTest, AnObjectDeletedWhileWaitedOn) {
  // Heap-allocated so the deletion comes at a chosen moment: the loop stalls until the verifier
  // counts the other thread as a waiter, so the delete surely meets one.
  EXPECT_DEATH(
      {
        auto* event = new Event(EventType::Notification, false);
        ThreadRef thread = StartThread([&] { (void)WaitForSingleObject(*event); });
        while (verifier::WaitersOn(*event) == 0) StallExecution(Duration::Milliseconds(1));
        delete event;
      },
      Rule(verifier::rule::kObjectDeletedWaited));
}

TEST(VerifierReport, ShutdownListsLeakedPoolByTag) {
  // Three 48-byte blocks under one tag, which the report sums to 144 bytes; the single 10-byte
  // block below shows the singular "block".
  for (int i = 0; i < 3; ++i) ASSERT_NE(AllocatePool(PoolType::NonPaged, 48, PoolTag("PosU")), nullptr);
  ASSERT_NE(AllocatePool(PoolType::Paged, 10, PoolTag("EDID")), nullptr);
  std::string report = machine::Shutdown();
  EXPECT_THAT(report, HasSubstr("leak: 3 blocks tagged 'PosU' (144 bytes)\n"));
  EXPECT_THAT(report, HasSubstr("leak: 1 block tagged 'EDID' (10 bytes)\n"));
  // Rebooting starts a fresh machine: blocks leaked before the shutdown are not counted against
  // it.
  machine::Boot();
  EXPECT_EQ(verifier::OutstandingBlocks(), 0u);  // the new machine starts clean
}

TEST(VerifierReport, ShutdownListsAThreadStillRunning) {
  int device = 0;
  Event stop(EventType::Notification, false);
  // The address of a local int serves only as an owner pointer for the report to print; it is
  // never used as a device.
  ThreadRef thread = StartThread([&] { (void)WaitForSingleObject(stop); }, reinterpret_cast<DeviceObject*>(&device));
  std::string report = machine::Shutdown();
  // The owner is expected as gtest prints a void pointer, so both sides format it the same way.
  EXPECT_THAT(report, HasSubstr("thread: system thread still running (owner " +
                                testing::PrintToString(static_cast<void*>(&device))));
  // After the report the thread is let go and joined, and the machine rebooted, so later tests
  // start on a running machine.
  stop.Set();
  WaitForThread(thread);
  machine::Boot();
}

TEST(VerifierReport, ShutdownListsWhatTheShuttingDownThreadStillHolds) {
  Mutex mutex;
  AcquireAndKeep(mutex);
  std::string report = machine::Shutdown();
  EXPECT_THAT(report, HasSubstr("owning 1 kernel mutex"));
  machine::Boot();
  ReleaseNotOwned(mutex);  // the thread still owns it: deleting it owned is a breach of its own
}

TEST(VerifierReport, BootingARunningMachineKeepsItsReportForTheNextShutdown) {
  void* leaked = AllocatePool(PoolType::NonPaged, 4, kTag);
  ASSERT_NE(leaked, nullptr);
  // Booting a machine that is already up keeps its state: the leak made before is still reported
  // at the next shutdown.
  machine::Boot();
  EXPECT_THAT(machine::Shutdown(), HasSubstr("leak: 1 block tagged 'Test' (4 bytes)"));
  EXPECT_EQ(machine::Shutdown(), "");  // a machine that is down has nothing more to say
  // Left running for the next test.
  machine::Boot();
}

namespace component {
// Counts calls to the component's boot hook over the whole test.
int boots = 0;
// Chooses whether the component's shutdown hook has something to report.
bool leaveSomething = false;
void Boot() { ++boots; }
std::string Shutdown() { return leaveSomething ? "component: something left" : ""; }
}  // namespace component

TEST(VerifierReport, ComponentsAreBootedAndAskedAtShutdown) {
  // Name, boot hook and shutdown hook; the name is what makes a second registration change
  // nothing.
  const machine::ComponentHooks hooks{"verifier-test", component::Boot, component::Shutdown};
  EXPECT_TRUE(machine::RegisterComponent(hooks));
  EXPECT_GE(component::boots, 1);  // registered on a running machine: booted at once
  int boots = component::boots;
  EXPECT_TRUE(machine::RegisterComponent(hooks));  // idempotent by name
  EXPECT_EQ(component::boots, boots);
  // A boot of the running machine boots the registered component again.
  machine::Boot();
  EXPECT_EQ(component::boots, boots + 1);
  component::leaveSomething = true;
  // The machine ends the component's text with a newline in its report.
  EXPECT_EQ(machine::Shutdown(), "component: something left\n");
  // Cleared so that a later shutdown does not get the component's line.
  component::leaveSomething = false;
  machine::Boot();
  EXPECT_EQ(component::boots, boots + 2);
}

}  // namespace
}  // namespace kernel

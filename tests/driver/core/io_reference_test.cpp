// I/O references and Plug and Play state: what each state lets through, the idle and remove
// events, and removal waiting for the last reference.
#include "driver/core/io_reference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace driver {
namespace {

// Reads the event's state without waiting, so a test can check the idle and remove events at any
// point without blocking.
bool Signalled(kernel::Event& event) { return event.ReadState(); }

// An adapter as add-device leaves it before attaching: one reference, state 0.
std::unique_ptr<AdapterContext> FreshAdapter() {
  // InitializeIoReferences leaves one reference and no state set; the first test below shows that
  // such an adapter neither counts acquisitions nor grants started references until SetPnpState is
  // called.
  auto adapter = std::make_unique<AdapterContext>();
  InitializeIoReferences(*adapter);
  return adapter;
}

// With no state set, acquire and release both return 0 and the count stays at its initial 1. The
// idle event is already set and the remove event is not.
TEST(IoReference, NotAddedAdapterCountsNothing) {
  auto adapter = FreshAdapter();
  EXPECT_EQ(AcquireIoReference(*adapter), 0);
  EXPECT_EQ(AcquireIoReference(*adapter), 0);
  EXPECT_EQ(ReleaseIoReference(*adapter), 0);
  EXPECT_FALSE(TryAcquireStartedReference(*adapter));
  EXPECT_EQ(IoReferenceCount(*adapter), 1);
  EXPECT_TRUE(Signalled(adapter->idleEvent));
  EXPECT_FALSE(Signalled(adapter->removeEvent));
}

// Each state is tried on its own fresh adapter; only Started grants a reference. A grant raises
// the count from 1 to 2 and clears the idle event, and a refusal leaves both as they were.
TEST(IoReference, OnlyAStartedAdapterGivesAStartedReference) {
  struct Case {
    PnpState state;
    bool granted;
  };
  const Case cases[] = {
      {PnpState::Stopped, false},      {PnpState::Started, true},          {PnpState::StopPending, false},
      {PnpState::RemovePending, false}, {PnpState::SurpriseRemoved, false}, {PnpState::Removed, false},
  };
  for (const Case& c : cases) {
    // The state's number names the failing case in the trace.
    SCOPED_TRACE(static_cast<uint32_t>(c.state));
    auto adapter = FreshAdapter();
    SetPnpState(*adapter, c.state);
    EXPECT_EQ(TryAcquireStartedReference(*adapter), c.granted);
    EXPECT_EQ(IoReferenceCount(*adapter), c.granted ? 2 : 1);
    // A refused attempt leaves the adapter idle as it was.
    EXPECT_EQ(Signalled(adapter->idleEvent), !c.granted);
    if (c.granted) {
      // Release returns the new count; back at 1, the idle event is set again.
      EXPECT_EQ(ReleaseIoReference(*adapter), 1);
      EXPECT_TRUE(Signalled(adapter->idleEvent));
    }
    EXPECT_FALSE(Signalled(adapter->removeEvent));
  }
}

// The idle event is set exactly when the count is 1. Tracing the calls: 1→2 clears it, 3→2 keeps
// it cleared, and 2→1 sets it again. The remove event stays unset throughout.
TEST(IoReference, IdleEventFollowsTheCountAroundOne) {
  auto adapter = FreshAdapter();
  SetPnpState(*adapter, PnpState::Started);
  EXPECT_EQ(AcquireIoReference(*adapter), 2);
  EXPECT_FALSE(Signalled(adapter->idleEvent));
  EXPECT_EQ(AcquireIoReference(*adapter), 3);
  EXPECT_EQ(ReleaseIoReference(*adapter), 2);
  EXPECT_FALSE(Signalled(adapter->idleEvent)) << "two references are not idle";
  EXPECT_EQ(ReleaseIoReference(*adapter), 1);
  EXPECT_TRUE(Signalled(adapter->idleEvent));
  EXPECT_FALSE(Signalled(adapter->removeEvent));
}

// The main thread plays a request that holds a started reference. The second thread plays the
// removal: it sets Removed, drops the initial reference and waits on the remove event.
TEST(IoReference, RemovalWaitsUntilTheLastReferenceIsReleased) {
  auto adapter = FreshAdapter();
  SetPnpState(*adapter, PnpState::Started);
  ASSERT_TRUE(TryAcquireStartedReference(*adapter));  // a request in progress

  // Removal: the state moves first, then the dispatcher drops the initial reference and waits.
  std::atomic<bool> removed{false};
  std::thread removal([&] {
    SetPnpState(*adapter, PnpState::Removed);
    // The request's reference is still held, so dropping the initial one returns 1, not 0.
    EXPECT_EQ(ReleaseIoReference(*adapter), 1);
    EXPECT_EQ(kernel::WaitForSingleObject(adapter->removeEvent), STATUS_SUCCESS);
    removed = true;
  });
  while (CurrentPnpState(*adapter) != PnpState::Removed || IoReferenceCount(*adapter) != 1) std::this_thread::yield();
  // The spin above ends only once the removal thread has released. The extra 50 ms gives it time
  // to finish if the remove event were set too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "removal finished while a reference was held";
  // Once the state is Removed, no new started reference is granted.
  EXPECT_FALSE(TryAcquireStartedReference(*adapter)) << "no new work after removal began";

  // Releasing the last reference returns 0; per this test, that sets the remove event and lets the
  // removal thread return.
  EXPECT_EQ(ReleaseIoReference(*adapter), 0);
  removal.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(IoReferenceCount(*adapter), 0);
  // A late attempt after removal has finished is refused and leaves the count at 0.
  EXPECT_FALSE(TryAcquireStartedReference(*adapter));
  EXPECT_EQ(IoReferenceCount(*adapter), 0);
}

// Models a query-stop. A zero-length wait on the idle event times out while the reference is held;
// the blocking wait returns once another thread releases, and the count is then 1.
TEST(IoReference, QueryStopWaitsForIdle) {
  auto adapter = FreshAdapter();
  SetPnpState(*adapter, PnpState::Started);
  ASSERT_TRUE(TryAcquireStartedReference(*adapter));
  EXPECT_EQ(kernel::WaitForSingleObject(adapter->idleEvent, kernel::Duration{0}), STATUS_TIMEOUT);
  std::thread request([&] { ReleaseIoReference(*adapter); });
  EXPECT_EQ(kernel::WaitForSingleObject(adapter->idleEvent), STATUS_SUCCESS);
  request.join();
  EXPECT_EQ(IoReferenceCount(*adapter), 1);
}

// In Removed with the initial count of 1, the first release gives 0 and the second stays at 0. An
// acquire in this state still counts and returns 1, unlike on an adapter with no state.
TEST(IoReference, UnbalancedReleaseNeverDrivesTheCountNegative) {
  auto adapter = FreshAdapter();
  SetPnpState(*adapter, PnpState::Removed);
  EXPECT_EQ(ReleaseIoReference(*adapter), 0);
  EXPECT_EQ(ReleaseIoReference(*adapter), 0);
  EXPECT_EQ(IoReferenceCount(*adapter), 0);
  EXPECT_EQ(AcquireIoReference(*adapter), 1);
}

// RestorePnpState returns to the state before the last SetPnpState. Here
// Stopped→Started→StopPending, and a restore gives Started, which grants references again.
TEST(IoReference, RestoreUndoesTheLastStateChange) {
  auto adapter = FreshAdapter();
  SetPnpState(*adapter, PnpState::Stopped);
  SetPnpState(*adapter, PnpState::Started);
  SetPnpState(*adapter, PnpState::StopPending);
  EXPECT_FALSE(TryAcquireStartedReference(*adapter));
  RestorePnpState(*adapter);  // the stop was cancelled
  EXPECT_EQ(CurrentPnpState(*adapter), PnpState::Started);
  EXPECT_TRUE(TryAcquireStartedReference(*adapter));
  // Balances the reference granted just above.
  ReleaseIoReference(*adapter);
}

// Two threads each make 2000 acquire-and-release pairs. The count must end at exactly 1 with the
// idle event set, so no increment or decrement may be lost between threads.
TEST(IoReference, ConcurrentReferencesBalance) {
  auto adapter = FreshAdapter();
  SetPnpState(*adapter, PnpState::Started);
  std::thread workers[2];
  for (std::thread& worker : workers) {
    worker = std::thread([&] {
      for (int i = 0; i < 2000; ++i) {
        if (TryAcquireStartedReference(*adapter)) ReleaseIoReference(*adapter);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(IoReferenceCount(*adapter), 1);
  EXPECT_TRUE(Signalled(adapter->idleEvent));
}

}  // namespace
}  // namespace driver

// The display association: which IDs publish an interface, which leave it alone, the wait for the
// display object, the lock's time-out, hot-plug heads that only record the ID, and an association
// freed while another call still uses it.
#include "driver/client/association.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/edid.h"
#include "device/profile.h"
#include "driver/client/device_interfaces.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/head.h"
#include "kernel/machine.h"
#include "kernel/registry.h"
#include "tests/driver/client/client_fixture.h"
#include "tests/support/kernel_test.h"
#include "usb/wire.h"

namespace driver {
namespace {

// Adds the display ID to the first field of the base interface class in unsigned arithmetic, so
// negative IDs wrap. For example, -2 gives the base's first field minus 2, and every other field
// is left as it was.
kernel::Guid ClassOf(int32_t displayId) {
  kernel::Guid guid = kAssociationInterfaceBase;
  guid.data1 += uint32_t(displayId);
  return guid;
}

// The enabled association interfaces of a display ID.
std::vector<std::string> Published(int32_t displayId) { return kernel::GetDeviceInterfaces(ClassOf(displayId)); }

// "AssocDispID" of the fixture adapter's per-device key; nothing when absent or not a DWORD.
std::optional<uint32_t> StoredDisplayId() {
  // The format writes a backslash and the slot in at least four uppercase hex digits. For example,
  // slot 0 gives "\0000". The 16-byte buffer leaves room for a wider slot and the terminator.
  char key[16];
  std::snprintf(key, sizeof key, "\\%04X", test::kTestSlot);
  std::vector<kernel::RegistryValue> values;
  // A key that cannot be enumerated gives nullopt. Tests that expect a stored ID then fail on the
  // comparison instead of reading stale data.
  if (!NT_SUCCESS(kernel::EnumerateValues(std::string(test::kServicePath) + "\\Parameters" + key, &values))) {
    return std::nullopt;
  }
  for (const kernel::RegistryValue& value : values) {
    if (value.name != "AssocDispID") continue;
    // The first value with the name decides the answer. A wrong type or size ends the search
    // rather than looking for another match.
    if (value.type != kernel::REG_DWORD || value.data.size() != 4) return std::nullopt;
    return usb::ReadLe32(value.data.data());
  }
  return std::nullopt;
}

// The 16-byte IOCTL_UD_ASSOCIATE_DISPLAY buffer.
std::array<uint8_t, 16> AssociateBuffer(int32_t displayId, bool noWait, uint32_t resultField) {
  // Four little-endian 32-bit fields: ID at 0, a marker at 4, the no-wait flag at 8, the result at
  // 12. A negative ID is written as its unsigned bit pattern, so -1 goes out as 0xFFFFFFFF.
  std::array<uint8_t, 16> buffer{};
  usb::WriteLe32(buffer.data(), uint32_t(displayId));
  usb::WriteLe32(buffer.data() + 4, 0x12345678);  // ignored, must come back as sent
  usb::WriteLe32(buffer.data() + 8, noWait ? 1 : 0);
  usb::WriteLe32(buffer.data() + 12, resultField);
  return buffer;
}

std::array<uint32_t, 4> GetAssociation(HeadContext& head, NTSTATUS expected = STATUS_SUCCESS) {
  std::array<uint8_t, 16> output;
  // Pre-filling with 0xCC means a field the request never writes reads back as 0xCCCCCCCC instead
  // of passing for zero.
  output.fill(0xCC);
  // EXPECT rather than ASSERT, so the decoded words are still returned on failure. Callers that
  // expect an error status simply ignore them.
  EXPECT_EQ(GetAssociationRequest(head, output.data()), expected);
  // Decodes four little-endian words. The tests compare them as {leading, ID, state, trailing},
  // where no display shows as 0xFFFFFFFF in the ID word.
  return {usb::ReadLe32(output.data()), usb::ReadLe32(output.data() + 4), usb::ReadLe32(output.data() + 8),
          usb::ReadLe32(output.data() + 12)};
}

// A call on a thread of its own, for calls that wait.
struct BackgroundCall {
  // Atomic because the test thread polls it through Eventually while the worker thread sets it.
  // status and result are read only after Finish has joined the thread.
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  uint32_t result = 0;  // for Associate's result pointer
  kernel::ThreadRef thread;

  // The lambda captures this, so the BackgroundCall must outlive its thread. Every test calls
  // Finish before the object leaves scope.
  void Start(std::function<NTSTATUS()> call) {
    thread = kernel::test::StartThread([this, call = std::move(call)] {
      status = call();
      done = true;
    });
    // An ASSERT inside a void helper returns only from Start, not from the test that called it.
    ASSERT_TRUE(thread);
  }
  // Blocks until the worker exits; after that, status and result no longer change.
  void Finish() { kernel::test::WaitForThread(thread); }
};

void StartAssociate(BackgroundCall& call, DisplayAssociation* association, int32_t displayId, uint32_t waitMs,
                    uint32_t resultField, bool updateId = true) {
  // The result is preset before the thread starts, so the test can tell whether Associate wrote
  // it. Associate gets a pointer into call, which is why call is captured by reference.
  call.result = resultField;
  call.Start([&call, association, displayId, waitMs, updateId] {
    return Associate(association, displayId, waitMs, &call.result, updateId);
  });
}

// Waits (in real time) until `count` timed waits are in progress, so that moving the held clock
// reaches them.
void WaitUntilTimedWaits(size_t count) {
  // Polls in real time because the held clock does not move by itself. The count covers every
  // timed wait on the machine, including lock waits, so a waiter plus a thread queued on the mutex
  // makes 2.
  ASSERT_TRUE(kernel::test::Eventually([count] { return kernel::verifier::TimedWaitsInProgress() >= count; }))
      << "expected " << count << " timed waits";
}

class AssociationTest : public test::ClientTest {
 protected:
  // Both accessors read the head afresh on every call, because CreateHead and FreeAssociation can
  // replace the association pointer or set it to null.
  HeadContext& head0() { return adapter->heads[0]; }
  DisplayAssociation* association0() { return adapter->heads[0].association; }
};

TEST_F(AssociationTest, EachHeadStartsWithAnEmptyAssociation) {
  // Each head's association points back to its head and to the bus PDO, holds no ID, is in kNone,
  // and has its object event unset.
  for (HeadContext& head : adapter->heads) {
    DisplayAssociation* association = head.association;
    ASSERT_NE(association, nullptr);
    EXPECT_EQ(association->head, &head);
    EXPECT_EQ(association->physicalDevice, bus.Pdo());
    EXPECT_EQ(association->displayId.load(), kNoDisplayId);
    EXPECT_EQ(association->state.load(), association::kNone);
    EXPECT_FALSE(association->objectEvent.ReadState());
    EXPECT_EQ(GetAssociation(head), (std::array<uint32_t, 4>{0, 0xFFFFFFFF, 0, 1}));
  }
  // One tagged block per head, so destroying head 1 must release exactly one of the two.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagAssociation), 2u);
  ASSERT_EQ(DestroyHead(adapter->heads[1]), STATUS_SUCCESS);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagAssociation), 1u);
}

TEST_F(AssociationTest, AHeadWhoseAssociationCouldNotBeAllocatedRefusesEveryOperation) {
  // The fault is limited to the association tag and cleared right after CreateHead. The head is
  // still created, but with a null association.
  kernel::verifier::FailAllocationsWithTag(kTagAssociation);
  ASSERT_EQ(CreateHead(*adapter, head0(), 0, 10, 512), STATUS_SUCCESS);
  kernel::verifier::ClearAllocationFaults();
  ASSERT_EQ(association0(), nullptr);
  uint32_t result = 0x44;
  // With no association: Associate fails and leaves the result untouched, while RecordDisplayId
  // fails and zeroes it.
  EXPECT_EQ(Associate(nullptr, 5, 0, &result, true), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result, 0x44u);
  EXPECT_EQ(RecordDisplayId(nullptr, 5, &result), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result, 0u);
  NoteObjectRegistered(nullptr);
  GetAssociation(head0(), STATUS_INVALID_PARAMETER);
  std::array<uint8_t, 16> buffer = AssociateBuffer(5, true, 0x44);
  EXPECT_EQ(AssociateDisplayRequest(*adapter, head0(), buffer.data()), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Published(5).empty());
  // Freeing a head whose association is null must return quietly.
  FreeAssociation(head0());
}

TEST_F(AssociationTest, AnIdIsPublishedOnceAndOtherIdsWaitForItsWithdrawal) {
  struct Step {
    int32_t displayId;
    uint32_t resultIn;
    uint32_t resultOut;
    std::array<uint32_t, 4> answer;  // IOCTL_UD_GET_ASSOCIATION afterwards
    std::vector<int32_t> published;  // IDs with an enabled interface afterwards
  };
  // The table runs in order. ID 5 publishes with result 3. ID 6 and a repeat of 5 leave their
  // result values untouched. -1 withdraws, giving result 0 and ID 0xFFFFFFFF. Only then can 6
  // publish.
  const Step steps[] = {
      {5, 0xAAAAAAAA, 3, {0, 5, 3, 1}, {5}},
      {6, 0x77, 0x77, {0, 5, 3, 1}, {5}},  // another ID while 5 is published: nothing happens
      {5, 0x78, 0x78, {0, 5, 3, 1}, {5}},  // the same ID again, without a wait: nothing to do
      {-1, 0x79, 0, {0, 0xFFFFFFFF, 0, 1}, {}},
      {6, 0x7A, 3, {0, 6, 3, 1}, {6}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.displayId);
    // no-wait is set, so no step blocks on the display-object wait and no held clock is needed.
    std::array<uint8_t, 16> buffer = AssociateBuffer(step.displayId, true, step.resultIn);
    const std::array<uint8_t, 16> sent = buffer;
    EXPECT_EQ(AssociateDisplayRequest(*adapter, head0(), buffer.data()), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 12, buffer.begin())) << "only the result field changes";
    EXPECT_EQ(usb::ReadLe32(buffer.data() + 12), step.resultOut);
    EXPECT_EQ(GetAssociation(head0()), step.answer);
    // The cast makes -1 compare as 0xFFFFFFFF, the bit pattern the registry keeps.
    EXPECT_EQ(StoredDisplayId(), uint32_t(step.displayId)) << "every request is remembered";
    for (int32_t id : {5, 6}) {
      const std::vector<std::string> links = Published(id);
      const bool expected = std::find(step.published.begin(), step.published.end(), id) != step.published.end();
      ASSERT_EQ(links.size(), expected ? 1u : 0u) << "ID " << id;
      if (expected) {
        // The link name carries the head: DISP00 for head 0, DISP01 for head 1.
        EXPECT_TRUE(links[0].ends_with("\\DISP00")) << links[0];
      }
    }
  }
}

TEST_F(AssociationTest, TheInterfaceOfAnIdIsTheBaseWithTheIdAddedToItsFirstField) {
  uint32_t result = 0;
  // Head 1 with ID -2 and no wait, so the published class's first field has wrapped below the base
  // value.
  ASSERT_EQ(Associate(adapter->heads[1].association, -2, 0, &result, true), STATUS_SUCCESS);
  kernel::Guid expected = kAssociationInterfaceBase;
  expected.data1 -= 2;  // the sum wraps; the other fields stay
  const std::vector<std::string> links = kernel::GetDeviceInterfaces(expected);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].ends_with("\\DISP01")) << links[0];
}

TEST_F(AssociationTest, ADisplayObjectRegisteredEarlierAnswersTheWaitAtOnce) {
  kernel::test::HeldClock clock;
  // Registering an object before any ID only moves the state to kObjectRegistered. The later
  // Associate then publishes and returns at once with result 1.
  NoteObjectRegistered(association0());
  EXPECT_EQ(association0()->state.load(), association::kObjectRegistered);
  EXPECT_TRUE(Published(5).empty()) << "registering an object publishes nothing";
  BackgroundCall call;
  StartAssociate(call, association0(), 5, kAssociateWaitMs, 0);
  // The clock stands still: only an answer without waiting lets the call finish.
  const bool answered = kernel::test::Eventually([&] { return call.done.load(); }, std::chrono::seconds(10));
  if (!answered) clock.Advance(kernel::Duration::Seconds(3));
  call.Finish();
  EXPECT_TRUE(answered);
  EXPECT_EQ(call.status, STATUS_SUCCESS);
  EXPECT_EQ(call.result, association::kObjectRegistered);
  EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 5, 1, 1}));
  EXPECT_EQ(Published(5).size(), 1u);
}

TEST_F(AssociationTest, WithoutADisplayObjectTheRequestWaitsTwoSecondsAndSucceedsWithResultTwo) {
  kernel::test::HeldClock clock;
  std::array<uint8_t, 16> buffer = AssociateBuffer(5, false, 0xEE);
  BackgroundCall request;
  request.Start([&] { return AssociateDisplayRequest(*adapter, head0(), buffer.data()); });
  // The clock may only move once the request is inside its timed wait; an advance made earlier
  // would be lost.
  WaitUntilTimedWaits(1);
  EXPECT_EQ(Published(5).size(), 1u) << "the interface is there while the driver waits";
  // One millisecond short of kAssociateWaitMs keeps the request pending; the final millisecond
  // ends it with kWaitTimedOut while the state stays 3.
  clock.Advance(kernel::Duration::Milliseconds(kAssociateWaitMs - 1));
  EXPECT_FALSE(request.done.load());
  clock.Advance(kernel::Duration::Milliseconds(1));
  request.Finish();
  EXPECT_EQ(request.status, STATUS_SUCCESS);
  EXPECT_EQ(usb::ReadLe32(buffer.data() + 12), association::kWaitTimedOut);
  EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 5, 3, 1})) << "still waiting for an object";
}

TEST_F(AssociationTest, AnObjectRegisteringDuringTheWaitEndsItWithResultOne) {
  kernel::test::HeldClock clock;
  BackgroundCall call;
  StartAssociate(call, association0(), 5, kAssociateWaitMs, 0);
  WaitUntilTimedWaits(1);
  // Registering during the wait signals the object event, so the call returns without the clock
  // moving.
  NoteObjectRegistered(association0());
  call.Finish();
  EXPECT_EQ(call.status, STATUS_SUCCESS);
  EXPECT_EQ(call.result, association::kObjectRegistered);
  EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 5, 1, 1}));
}

TEST_F(AssociationTest, ThePublishedIdWaitsAgainOnlyWhileNoObjectHasRegistered) {
  kernel::test::HeldClock clock;
  uint32_t result = 0;
  ASSERT_EQ(Associate(association0(), 5, 0, &result, true), STATUS_SUCCESS);
  ASSERT_EQ(result, association::kPublished);

  BackgroundCall again;
  // Same ID, already published, no object yet: the call waits again. Registering ends that wait
  // with result 1.
  StartAssociate(again, association0(), 5, kAssociateWaitMs, 0x99);
  WaitUntilTimedWaits(1);  // published, no object yet: it waits
  NoteObjectRegistered(association0());
  again.Finish();
  EXPECT_EQ(again.result, association::kObjectRegistered);

  // With the object there, a further wait has nothing to wait for and leaves the result alone.
  result = 0x42;
  // With the object registered, the wait returns at once and 0x42 stays in the result.
  EXPECT_EQ(Associate(association0(), 5, kAssociateWaitMs, &result, true), STATUS_SUCCESS);
  EXPECT_EQ(result, 0x42u);
  EXPECT_EQ(Published(5).size(), 1u);
}

TEST_F(AssociationTest, ALockNotObtainedInFiveSecondsTimesOutWithoutEffect) {
  kernel::test::HeldClock clock;
  kernel::Event held(kernel::EventType::Notification, false);
  kernel::Event release(kernel::EventType::Notification, false);
  DisplayAssociation* association = association0();
  // This thread takes the association mutex and keeps it until release is set, so the request's
  // lock attempt becomes a timed wait.
  kernel::ThreadRef holder = kernel::test::StartThread([&] {
    kernel::MutexGuard guard(association->mutex);
    held.Set();
    (void)kernel::WaitForSingleObject(release);
  });
  ASSERT_EQ(kernel::WaitForSingleObject(held), STATUS_SUCCESS);

  std::array<uint8_t, 16> buffer = AssociateBuffer(7, true, 0x11);
  BackgroundCall request;
  request.Start([&] { return AssociateDisplayRequest(*adapter, head0(), buffer.data()); });
  WaitUntilTimedWaits(1);
  // 4999 ms keeps the lock wait pending; the 5000th millisecond ends it with STATUS_TIMEOUT.
  clock.Advance(kernel::Duration::Milliseconds(4999));
  EXPECT_FALSE(request.done.load());
  clock.Advance(kernel::Duration::Milliseconds(1));
  request.Finish();
  // The holder lets go only after the request has finished, so the request can only have seen the
  // timeout, never the lock.
  release.Set();
  kernel::test::WaitForThread(holder);

  EXPECT_EQ(request.status, STATUS_TIMEOUT);
  EXPECT_EQ(usb::ReadLe32(buffer.data() + 12), 0x11u);
  EXPECT_TRUE(Published(7).empty());
  // A timed-out lock leaves the result field, the published interfaces and the association
  // unchanged.
  EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 0xFFFFFFFF, 0, 1}));
}

TEST_F(AssociationTest, EveryPathRunsWithoutAResultPointer) {
  kernel::test::HeldClock clock;
  DisplayAssociation* association = association0();
  EXPECT_EQ(Associate(association, 5, 0, nullptr, true), STATUS_SUCCESS);  // publish
  EXPECT_EQ(association->state.load(), association::kPublished);
  EXPECT_EQ(Associate(association, 6, 0, nullptr, true), STATUS_SUCCESS);  // another ID: nothing
  EXPECT_EQ(association->displayId.load(), 5);

  // The wait times out.
  BackgroundCall timedOut;
  timedOut.Start([&] { return Associate(association, 5, kAssociateWaitMs, nullptr, true); });
  WaitUntilTimedWaits(1);
  // No object ever registers, so the wait ends only when the clock passes kAssociateWaitMs. The
  // state stays kPublished.
  clock.Advance(kernel::Duration::Milliseconds(kAssociateWaitMs));
  timedOut.Finish();
  EXPECT_EQ(timedOut.status, STATUS_SUCCESS);
  EXPECT_EQ(association->state.load(), association::kPublished);

  EXPECT_EQ(Associate(association, kNoDisplayId, 0, nullptr, true), STATUS_SUCCESS);  // withdraw
  EXPECT_EQ(association->state.load(), association::kNone);
  // After the withdrawal, registering sets the event, so the next call's wait returns without any
  // clock movement.
  NoteObjectRegistered(association);
  EXPECT_EQ(Associate(association, 5, kAssociateWaitMs, nullptr, true), STATUS_SUCCESS);  // signalled wait
  EXPECT_EQ(association->state.load(), association::kObjectRegistered);
  EXPECT_EQ(Associate(association, kNoDisplayId, 0, nullptr, true), STATUS_SUCCESS);
  // Nothing is published at this point, so recording ID 9 is allowed.
  EXPECT_EQ(RecordDisplayId(association, 9, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(association->displayId.load(), 9);
}

TEST_F(AssociationTest, AFailedRegistrationOrEnableLeavesNothingBehindAndTheNextCallPublishes) {
  struct Case {
    kernel::verifier::InterfaceFault fault;
    NTSTATUS status;
  };
  for (const Case& c : {Case{kernel::verifier::InterfaceFault::Registration, STATUS_INSUFFICIENT_RESOURCES},
                        Case{kernel::verifier::InterfaceFault::Enable, STATUS_ACCESS_DENIED}}) {
    SCOPED_TRACE(c.status);
    // Each case injects one fault: either into interface registration or into enabling it. The
    // driver's status is passed straight back and the result is left as it was.
    kernel::verifier::FailInterfaceCalls(c.fault, c.status);
    uint32_t result = 0x33;
    EXPECT_EQ(Associate(association0(), 5, 0, &result, true), c.status);
    EXPECT_EQ(result, 0x33u);
    EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 0xFFFFFFFF, 0, 1}));
    EXPECT_TRUE(Published(5).empty());
    kernel::verifier::ClearInterfaceFaults();

    // Nothing was kept that could pass for a published interface: the next call publishes.
    EXPECT_EQ(Associate(association0(), 5, 0, &result, true), STATUS_SUCCESS);
    EXPECT_EQ(result, association::kPublished);
    EXPECT_EQ(Published(5).size(), 1u);
    EXPECT_EQ(Associate(association0(), kNoDisplayId, 0, &result, true), STATUS_SUCCESS);
  }
}

TEST_F(AssociationTest, FreeingWhileOtherCallsHoldOrAwaitTheLockLeavesTheRecordToTheLastOfThem) {
  kernel::test::HeldClock clock;
  DisplayAssociation* association = association0();
  BackgroundCall waiting;  // holds the mutex while it waits for a display object
  // The waiting call holds the mutex during its object wait. The queued call's lock attempt is the
  // second timed wait.
  StartAssociate(waiting, association, 5, kAssociateWaitMs, 0);
  WaitUntilTimedWaits(1);
  BackgroundCall queued;  // waits for the mutex
  StartAssociate(queued, association, 6, 0, 0x10);
  WaitUntilTimedWaits(2);

  // Removal does not wait for them: the record is handed over.
  BackgroundCall freeing;
  // FreeAssociation must return without the clock moving; if it does not, the fallback advance
  // below keeps the test from hanging.
  freeing.Start([&] {
    FreeAssociation(head0());
    return STATUS_SUCCESS;
  });
  const bool returned = kernel::test::Eventually([&] { return freeing.done.load(); }, std::chrono::seconds(10));
  if (!returned) clock.Advance(kernel::Duration::Seconds(5));
  freeing.Finish();
  ASSERT_TRUE(returned) << "freeing waited for a call that uses the association";
  EXPECT_EQ(head0().association, nullptr);
  // Two blocks: head 1's association and this one, which is still referenced by the waiting and
  // queued calls.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagAssociation), 2u) << "still in use: not freed";
  EXPECT_EQ(Published(5).size(), 1u);

  // The waiting call times out with kWaitTimedOut. The queued call then takes the lock while 5 is
  // still published, so its ID 6 is ignored and 0x10 stays in its result.
  clock.Advance(kernel::Duration::Milliseconds(kAssociateWaitMs));
  waiting.Finish();
  queued.Finish();
  EXPECT_EQ(waiting.status, STATUS_SUCCESS);
  EXPECT_EQ(waiting.result, association::kWaitTimedOut);
  EXPECT_EQ(queued.status, STATUS_SUCCESS);
  EXPECT_EQ(queued.result, 0x10u) << "ID 5 was still published when it got the lock";
  // The last one out withdrew the interface and freed the record.
  EXPECT_TRUE(Published(5).empty());
  EXPECT_TRUE(Published(6).empty());
  // Only head 1's block remains: the last call out withdrew ID 5 and freed the record.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagAssociation), 1u);
}

TEST_F(AssociationTest, ClosingForgetsBothHeadsIds) {
  uint32_t result = 0;
  ASSERT_EQ(Associate(association0(), 5, 0, &result, true), STATUS_SUCCESS);
  ASSERT_EQ(Associate(adapter->heads[1].association, 9, 0, &result, true), STATUS_SUCCESS);
  // Closing clears both heads: each reads back with no ID and nothing stays published.
  CloseAssociations(*adapter);
  for (HeadContext& head : adapter->heads) {
    EXPECT_EQ(GetAssociation(head), (std::array<uint32_t, 4>{0, 0xFFFFFFFF, 0, 1}));
  }
  EXPECT_TRUE(Published(5).empty());
  EXPECT_TRUE(Published(9).empty());
}

TEST_F(AssociationTest, AWithdrawalForAMonitorThatWentKeepsTheIdForItsReturn) {
  uint32_t result = 0;
  ASSERT_EQ(Associate(association0(), 5, 0, &result, true), STATUS_SUCCESS);
  NoteObjectRegistered(association0());
  // With updateId false the interface is withdrawn and the object event reset, but ID 5 is kept,
  // so the answer shows state 0 with ID 5.
  EXPECT_EQ(Associate(association0(), kNoDisplayId, 0, &result, false), STATUS_SUCCESS);
  EXPECT_EQ(result, association::kNone);
  EXPECT_TRUE(Published(5).empty());
  EXPECT_FALSE(association0()->objectEvent.ReadState()) << "the object registers again with the monitor";
  EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 5, 0, 1}));
  // The monitor returns: the kept ID is published again.
  EXPECT_EQ(Associate(association0(), association0()->displayId, 0, nullptr, false), STATUS_SUCCESS);
  EXPECT_EQ(Published(5).size(), 1u);
  EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 5, 3, 1}));
}

TEST_F(AssociationTest, RecordingAnIdNeedsAnAssociationWithNothingPublished) {
  uint32_t result = 0x66;
  // Recording -1 is refused and the result is zeroed.
  EXPECT_EQ(RecordDisplayId(association0(), kNoDisplayId, &result), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result, 0u);
  result = 0x66;
  // Recording reports result 3 but publishes nothing; the answer shows ID 8 in state 0.
  EXPECT_EQ(RecordDisplayId(association0(), 8, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, association::kPublished);
  EXPECT_EQ(GetAssociation(head0()), (std::array<uint32_t, 4>{0, 8, 0, 1}));
  EXPECT_TRUE(Published(8).empty());

  ASSERT_EQ(Associate(association0(), 8, 0, &result, false), STATUS_SUCCESS);
  result = 0x66;
  // A published ID blocks recording: the result is zeroed and ID 8 stays.
  EXPECT_EQ(RecordDisplayId(association0(), 4, &result), STATUS_UNSUCCESSFUL) << "8 is published";
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(association0()->displayId.load(), 8);
}

// Hot-plug heads ask the device whether a monitor is there before they publish.
TEST_F(AssociationTest, AHotPlugHeadWithoutAMonitorRecordsTheIdForTheMonitorThread) {
  struct Case {
    const char* what;
    uint8_t hotplug;
    bool monitor;
    bool statusFails;
    int32_t displayId;
    bool published;
    std::vector<uint16_t> asked;
  };
  // In every case except a withdrawal the result comes back as 3, even when only the ID was
  // recorded. In every case the ID is stored in the association and the registry.
  const Case cases[] = {
      {"no hot plug: published, device not asked", 0, false, false, 5, true, {}},
      {"hot plug with a monitor", 1, true, false, 5, true, {0}},
      {"hot plug without a monitor", 1, false, false, 5, false, {0}},
      {"a failed question counts as no monitor", 1, true, true, 5, false, {0}},
      {"withdrawal does not ask", 1, false, false, kNoDisplayId, false, {}},
  };
  // The profile serves only to supply a monitor that can be plugged back in on each case.
  const device::AdapterProfile profile = device::profiles::ClassicUsb2();  // the fixture's device
  ASSERT_TRUE(profile.outputs[0].monitor.has_value());
  const device::MonitorProfile monitor = *profile.outputs[0].monitor;
  HeadContext& head = adapter->heads[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    head.hotplugFlag = c.hotplug;
    if (c.monitor) {
      ASSERT_TRUE(device->PlugMonitor(0, monitor));
    } else {
      ASSERT_TRUE(device->UnplugMonitor(0));
    }
    // The stall applies only to this case; it is cleared at the end of the loop.
    if (c.statusFails) device->AddFault(device::FaultRule::OnRequest(vendor_request::kMonitorStatus, device::FaultKind::Stall));
    // The log is cleared so that MonitorStatusRequests sees only the requests made in this case.
    bus.Endpoint()->ClearLog();

    std::array<uint8_t, 16> buffer = AssociateBuffer(c.displayId, true, 0x5A);
    EXPECT_EQ(AssociateDisplayRequest(*adapter, head, buffer.data()), STATUS_SUCCESS);
    EXPECT_EQ(usb::ReadLe32(buffer.data() + 12), c.displayId == kNoDisplayId ? 0u : 3u);
    EXPECT_EQ(MonitorStatusRequests(), c.asked);
    EXPECT_EQ(Published(5).size(), c.published ? 1u : 0u);
    EXPECT_EQ(head.association->displayId.load(), c.displayId);
    EXPECT_EQ(StoredDisplayId(), uint32_t(c.displayId));
    if (c.displayId != kNoDisplayId && !c.published) {
      // When a hot-plug head finds no monitor, the ID is recorded but the association stays in
      // kNone.
      EXPECT_EQ(head.association->state.load(), association::kNone);
      // The monitor arrives: the monitor thread publishes the recorded ID without changing it.
      EXPECT_EQ(Associate(head.association, head.association->displayId, 0, nullptr, false), STATUS_SUCCESS);
      EXPECT_EQ(Published(5).size(), 1u);
    }
    device->ClearFaults();
    // A withdrawal with updateId true, so the next case starts with nothing published and no ID.
    EXPECT_EQ(Associate(head.association, kNoDisplayId, 0, nullptr, true), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace driver

// The adapter's Plug and Play life through the real driver: every request of its table and the
// sequences the system sends, what each stops, waits for, tells the display objects and frees.
#include "driver/core/pnp_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "device/adapter.h"
#include "driver/client/association.h"
#include "driver/client/device_interfaces.h"
#include "driver/client/display_objects.h"
#include "driver/core/device_events.h"
#include "driver/core/io_reference.h"
#include "driver/link/error_code.h"
#include "driver/link/status_reader.h"
#include "driver/link/usb_transport.h"
#include "driver/link/vendor_requests.h"
#include "kernel/interface.h"
#include "kernel/io.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "kernel/sync.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/driver/core/event_log.h"
#include "tests/support/kernel_test.h"
#include "usb/bus.h"

namespace driver::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using kernel::IRP_MN_CANCEL_REMOVE_DEVICE;
using kernel::IRP_MN_CANCEL_STOP_DEVICE;
using kernel::IRP_MN_QUERY_CAPABILITIES;
using kernel::IRP_MN_QUERY_REMOVE_DEVICE;
using kernel::IRP_MN_QUERY_STOP_DEVICE;
using kernel::IRP_MN_REMOVE_DEVICE;
using kernel::IRP_MN_START_DEVICE;
using kernel::IRP_MN_STOP_DEVICE;
using kernel::IRP_MN_SURPRISE_REMOVAL;

// Counts the head interface's arrivals and removals as the display side would see them.
class InterfaceWatch {
 public:
  // Changed is registered with this object as its context, so every change to the head interface
  // class lands in this watch's counters.
  InterfaceWatch() {
    EXPECT_EQ(kernel::RegisterInterfaceNotification(kHeadInterfaceClass, true, &Changed, this, &entry_),
              STATUS_SUCCESS);
  }
  // Unregisters in the destructor so that no later notification reaches a destroyed watch; the
  // returned status is dropped.
  ~InterfaceWatch() { (void)kernel::UnregisterPlugPlayNotification(entry_); }
  // Flushes queued notifications first, so the count includes every change reported before the
  // call.
  int arrivals() {
    kernel::FlushPlugPlayNotifications();
    return arrivals_;
  }
  int removals() {
    kernel::FlushPlugPlayNotifications();
    return removals_;
  }

 private:
  // An Arrival raises the arrivals counter; any other event kind raises removals.
  static void Changed(const kernel::DeviceInterfaceChange& change, void* context) {
    auto* self = static_cast<InterfaceWatch*>(context);
    (change.event == kernel::InterfaceChange::Arrival ? self->arrivals_ : self->removals_)++;
  }
  kernel::NotificationEntry* entry_ = nullptr;
  // The counters are atomic because the callback and the readers may run on different threads.
  std::atomic<int> arrivals_{0};
  std::atomic<int> removals_{0};
};

class PnpDispatchTest : public DriverChainTest {
 protected:
  // Outlives the teardown's removal, which calls the objects too.
  EventLog log;
};

// After a full start, the state is Started, requests are admitted, the send thread and status
// reader run, and the count is back at 1. The watch exists before StartChain, so it sees both head
// arrivals, and a display channel then opens.
TEST_F(PnpDispatchTest, StartBringsTheAdapterUpAndAdmitsTheDisplaySide) {
  InterfaceWatch watch;
  ASSERT_TRUE(StartChain());
  EXPECT_EQ(CurrentPnpState(adapter()), PnpState::Started);
  EXPECT_EQ(adapter().requestsAdmitted.load(), 1);
  EXPECT_EQ(adapter().sendThreadRunning.load(), 1);
  EXPECT_TRUE(StatusReaderRuns(adapter()));
  EXPECT_EQ(watch.arrivals(), 2) << "both heads of the dual-output adapter are published";
  EXPECT_EQ(IoReferenceCount(adapter()), 1);
  ASSERT_NE(Open("\\DISP00"), nullptr) << StatusName(lastOpenStatus);
}

// Request minors[i] must return statuses[i], so the two vectors have the same length.
struct SequenceCase {
  const char* name;
  std::vector<uint8_t> minors;
  std::vector<NTSTATUS> statuses;
  PnpState finalState;
  bool admitted;             // the display side can open channels afterwards
  bool threadsRun;           // send thread and status reader
  std::vector<uint32_t> events;  // codes each display object got, in order
};

// Lets the test framework print a case by its name rather than by its bytes.
void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

class PnpSequenceTest : public PnpDispatchTest, public ::testing::WithParamInterface<SequenceCase> {};

// The log is attached only after the first start, so only the codes the sequence itself causes are
// recorded.
TEST_P(PnpSequenceTest, EndsInItsStateWithTheThreadsAndEventsItCalls) {
  const SequenceCase& c = GetParam();
  ASSERT_TRUE(StartChain());
  log.Attach(adapter());
  InterfaceWatch watch;  // counts from here on, after the arrivals of the first start
  // Read after a flush. Any arrival caused by the sequence, such as re-enabling an interface on
  // cancel or restart, would make the later comparison fail.
  const int arrivalsBefore = watch.arrivals();
  for (size_t i = 0; i < c.minors.size(); ++i) {
    EXPECT_EQ(Pnp(c.minors[i]), c.statuses[i]) << "request " << i << " (minor " << int(c.minors[i]) << ")";
  }
  EXPECT_EQ(CurrentPnpState(adapter()), c.finalState);
  EXPECT_EQ(adapter().requestsAdmitted.load(), c.admitted ? 1 : 0);
  EXPECT_EQ(adapter().sendThreadRunning.load(), c.threadsRun ? 1 : 0);
  EXPECT_EQ(StatusReaderRuns(adapter()), c.threadsRun);
  // Each code expands to four entries in the order ext0, mir0, ext1, mir1. For {16, 19}, that is
  // eight entries: all four objects get 16 before any object gets 19.
  std::vector<std::string> expected;
  for (uint32_t code : c.events) {
    for (const std::string& entry : EveryObjectGot(code)) expected.push_back(entry);
  }
  EXPECT_THAT(log.Take(), ElementsAreArray(expected));
  EXPECT_EQ(watch.arrivals(), arrivalsBefore) << "an interface registered once is enabled once";
  // Every sequence must end with only the initial reference, so no request keeps one.
  EXPECT_EQ(IoReferenceCount(adapter()), 1);
  // Admission is probed by opening \DISP01; a refused create reports STATUS_INVALID_DEVICE_STATE.
  if (c.admitted) {
    EXPECT_NE(Open("\\DISP01"), nullptr);
  } else {
    EXPECT_EQ(Open("\\DISP01"), nullptr);
    EXPECT_EQ(lastOpenStatus, STATUS_INVALID_DEVICE_STATE);
  }
  // Only a stop releases the heads.
  for (HeadContext& head : adapter().heads) EXPECT_EQ(head.adapter != nullptr, c.finalState != PnpState::Stopped);
}

// Minors 0x18 and 0x0D are outside the handled set; they come back STATUS_NOT_SUPPORTED, and
// state, threads and admission stay as they were, with no codes sent. The final lambda names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PnpSequenceTest,
    ::testing::Values(
        SequenceCase{"QueryStopThenCancelRestartsWhatRan", {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                     {STATUS_SUCCESS, STATUS_SUCCESS}, PnpState::Started, true, true, {16, 19}},
        SequenceCase{"QueryRemoveThenCancelRestartsWhatRan",
                     {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                     {STATUS_SUCCESS, STATUS_SUCCESS}, PnpState::Started, true, true, {16, 19}},
        SequenceCase{"CancelWithoutAQueryChangesNothing", {IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                     {STATUS_SUCCESS, STATUS_SUCCESS}, PnpState::Started, true, true, {}},
        SequenceCase{"QueryStopHoldsTheAdapterIdle", {IRP_MN_QUERY_STOP_DEVICE}, {STATUS_SUCCESS},
                     PnpState::StopPending, false, false, {16}},
        SequenceCase{"StopReleasesWhatStartCreated", {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE},
                     {STATUS_SUCCESS, STATUS_SUCCESS}, PnpState::Stopped, false, false, {16, 16}},
        SequenceCase{"StopWithoutAQuery", {IRP_MN_STOP_DEVICE}, {STATUS_SUCCESS}, PnpState::Stopped, false, false, {16}},
        SequenceCase{"StopThenStartRunsTheWholeStartAgain",
                     {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE},
                     {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS}, PnpState::Started, true, true, {16, 16}},
        SequenceCase{"SurpriseRemoval", {IRP_MN_SURPRISE_REMOVAL}, {STATUS_SUCCESS}, PnpState::SurpriseRemoved, false,
                     false, {14}},
        SequenceCase{"OtherRequestsGoDownUnchanged", {0x18, 0x0D}, {STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
                     PnpState::Started, true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A query-remove followed by a remove: all four objects get 16, then all get 10. The FDO is gone,
// every arrival counted before is matched by a removal, and the PDO has nothing attached above it.
TEST_F(PnpDispatchTest, RemovalTellsTheObjectsLastAndWithdrawsEveryInterface) {
  ASSERT_TRUE(StartChain());
  log.Attach(adapter());
  InterfaceWatch watch;
  const int arrived = watch.arrivals();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(added());
  std::vector<std::string> expected = EveryObjectGot(16);
  for (const std::string& entry : EveryObjectGot(10)) expected.push_back(entry);
  EXPECT_THAT(log.Take(), ElementsAreArray(expected));
  EXPECT_EQ(watch.removals(), arrived);
  // When nothing is attached above the PDO, the top of its stack is the PDO itself.
  EXPECT_EQ(kernel::GetAttachedDevice(pdo()), pdo()) << "the driver detached from the bus";
}

// Surprise removal withdraws the interfaces on its own. The later REMOVE only waits and frees, and
// sends the objects no code.
TEST_F(PnpDispatchTest, RemovalAfterSurpriseRemovalOnlyWaitsAndFrees) {
  ASSERT_TRUE(StartChain());
  InterfaceWatch watch;
  const int arrived = watch.arrivals();
  ASSERT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_EQ(watch.removals(), arrived) << "surprise removal withdraws the interfaces itself";
  // Attached only after the surprise removal, so that any code the REMOVE sends would appear in
  // the log.
  log.Attach(adapter());
  ASSERT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_THAT(log.Take(), ElementsAre()) << "no removal code after a surprise removal";
  EXPECT_EQ(kernel::GetAttachedDevice(pdo()), pdo());
}

// A bulk transfer the driver has on the bus holds a reference: query-remove and removal wait for
// it, and a request that comes while removal waits is refused as the device is being deleted.
TEST_F(PnpDispatchTest, QueryRemoveAndRemoveWaitForATransferHeldAtTheBus) {
  ASSERT_TRUE(StartChain());  // before the clock stands still: a start waits 3 s of kernel time
  // From here, kernel time moves only by clock.Advance, so the held transfer cannot time out on
  // its own.
  kernel::test::HeldClock clock;
  // The bus holds transfers to endpoint 0x02 instead of completing them.
  usb::UsbFault hold;
  hold.action = usb::FaultAction::Hold;
  hold.endpointAddress = 0x02;
  hold.times = 0;
  ASSERT_GE(bus().Bus().AddFault(hold), 0);
  std::vector<uint8_t> bytes(64, 0);
  std::atomic<NTSTATUS> transferStatus{STATUS_PENDING};
  const auto holdTransfer = [&] {
    return kernel::test::StartThread([&] {
      transferStatus = BulkTransfer(adapter(), adapter().bulkOutPipe, bytes.data(), uint32_t(bytes.size()), false);
    });
  };
  kernel::ThreadRef first = holdTransfer();
  ASSERT_TRUE(kernel::test::Eventually([&] { return bus().Bus().HeldCount() == 1; }));
  // The held transfer's reference sits beside the initial one.
  EXPECT_EQ(IoReferenceCount(adapter()), 2);

  // The quiesce's own timed waits (the status reader gives its read 2 s) pass in half-second
  // steps, far short of the transfer's 10 s, until the request waits for the references.
  AdapterContext* held = &adapter();
  // Up to ten rounds. Each round watches the event for up to 300 ms of real time for a waiter, and
  // otherwise moves kernel time by 500 ms. At most 10 × 500 ms = 5 s of kernel time passes.
  const auto advanceUntilWaiting = [&](kernel::Event& event) {
    for (int step = 0; step < 10; ++step) {
      if (kernel::test::Eventually([&] { return kernel::verifier::WaitersOn(event) > 0; },
                                   std::chrono::milliseconds(300))) {
        return true;
      }
      clock.Advance(kernel::Duration::Milliseconds(500));
    }
    return false;
  };

  std::atomic<NTSTATUS> queryStatus{STATUS_PENDING};
  kernel::ThreadRef query = kernel::test::StartThread([&] { queryStatus = Pnp(IRP_MN_QUERY_REMOVE_DEVICE); });
  ASSERT_TRUE(advanceUntilWaiting(held->idleEvent));
  EXPECT_EQ(queryStatus.load(), STATUS_PENDING) << "query-remove went on while the transfer was held";
  // Advancing by the bulk time-out ends the held transfer as STATUS_CANCELLED; its reference goes,
  // the idle event is set, and the query completes.
  clock.Advance(kBulkTimeout);
  kernel::test::WaitForThread(query);
  kernel::test::WaitForThread(first);
  EXPECT_EQ(queryStatus.load(), STATUS_SUCCESS);
  EXPECT_EQ(transferStatus.load(), STATUS_CANCELLED);
  // Cancelling returns the adapter to Started, so a second transfer can be held for the removal.
  ASSERT_EQ(Pnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);

  transferStatus = STATUS_PENDING;
  kernel::ThreadRef second = holdTransfer();
  ASSERT_TRUE(kernel::test::Eventually([&] { return bus().Bus().HeldCount() == 1; }));
  std::atomic<NTSTATUS> removeStatus{STATUS_PENDING};
  kernel::ThreadRef remove = kernel::test::StartThread([&] { removeStatus = Pnp(IRP_MN_REMOVE_DEVICE); });
  ASSERT_TRUE(advanceUntilWaiting(held->removeEvent));
  // While REMOVE waits on the remove event, any other Plug and Play request to the stack is
  // refused with STATUS_DELETE_PENDING.
  EXPECT_EQ(kernel::pnp::SendPnp(pdo(), IRP_MN_QUERY_CAPABILITIES), STATUS_DELETE_PENDING);
  EXPECT_EQ(removeStatus.load(), STATUS_PENDING);
  clock.Advance(kBulkTimeout);
  kernel::test::WaitForThread(remove);
  kernel::test::WaitForThread(second);
  EXPECT_EQ(removeStatus.load(), STATUS_SUCCESS);
  EXPECT_EQ(transferStatus.load(), STATUS_CANCELLED);
}

// A write on a pipe channel holds its reference until the bus gives it back: surprise removal
// neither waits for it nor lets a later write in, and removal after the last close finds the count
// balanced.
TEST_F(PnpDispatchTest, AWriteRacingSurpriseRemovalEndsBeforeTheRemoval) {
  ASSERT_TRUE(StartChain());
  // Finds the index of the pipe with endpoint 0x02; the pipe channel's name carries that index.
  const usb::InterfaceInformation* info = adapter().usbConfiguration.interfaceInfo;
  ASSERT_NE(info, nullptr);
  uint32_t pipe = 0;
  while (pipe < info->numberOfPipes && info->pipes[pipe].endpointAddress != 0x02) ++pipe;
  ASSERT_LT(pipe, info->numberOfPipes);
  kernel::FileObject* file = Open("\\PIPE0" + std::to_string(pipe));
  ASSERT_NE(file, nullptr);
  usb::UsbFault hold;
  hold.action = usb::FaultAction::Hold;
  hold.endpointAddress = 0x02;
  ASSERT_GE(bus().Bus().AddFault(hold), 0);

  std::vector<uint8_t> bytes(64, 0x5A);
  std::atomic<NTSTATUS> held{STATUS_PENDING};
  kernel::ThreadRef writer = kernel::test::StartThread(
      [&] { held = kernel::io::Write(file, bytes.data(), uint32_t(bytes.size())); });
  ASSERT_TRUE(kernel::test::Eventually([&] { return bus().Bus().HeldCount() == 1; }));
  EXPECT_EQ(IoReferenceCount(adapter()), 2);

  // Surprise removal returns at once, while the held write is still pending with its reference.
  ASSERT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_EQ(held.load(), STATUS_PENDING);
  // A write after surprise removal is refused without taking a reference, so the count stays at 2.
  EXPECT_EQ(kernel::io::Write(file, bytes.data(), uint32_t(bytes.size())), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(IoReferenceCount(adapter()), 2) << "a refused write keeps no reference";

  // ReleaseHeld returns how many held transfers it let go: just the write.
  EXPECT_EQ(bus().Bus().ReleaseHeld(), 1u);
  kernel::test::WaitForThread(writer);
  // Only completion is checked; the write's final status is not fixed.
  EXPECT_NE(held.load(), STATUS_PENDING);
  EXPECT_EQ(IoReferenceCount(adapter()), 1);
  // The channel is closed first, so the removal finds only the initial reference.
  EXPECT_EQ(Close(file), STATUS_SUCCESS);
  EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

// D3, D0 and then a system query, each sent from the PDO through the driver. The verifier fails
// any of them that the driver passes down without starting the next power request.
TEST_F(PnpDispatchTest, PowerRequestsGoDownEachStartingTheNext) {
  ASSERT_TRUE(StartChain());
  // The verifier breaks a power request that a driver passed without PoStartNextPowerIrp.
  EXPECT_EQ(kernel::power::SendDeviceSetPower(pdo(), kernel::PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(kernel::power::SendDeviceSetPower(pdo(), kernel::PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(kernel::power::SendSystemQueryPower(pdo(), kernel::PowerSystemSleeping3), STATUS_SUCCESS);
  // The wake-up work holds a reference of its own until it ends.
  EXPECT_TRUE(kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == 1; }));
}

// A capabilities query through the stack: the driver sets surpriseRemovalOK and the bus fills
// removable. The adapter keeps its own copy, with the working system state mapped to D0.
TEST_F(PnpDispatchTest, CapabilitiesAllowSurpriseRemovalAndABadRecordIsNotPassedDown) {
  ASSERT_TRUE(StartChain());
  kernel::DeviceCapabilities capabilities{};
  ASSERT_EQ(kernel::pnp::QueryCapabilities(pdo(), &capabilities), STATUS_SUCCESS);
  EXPECT_EQ(capabilities.surpriseRemovalOK, 1u);
  EXPECT_EQ(capabilities.removable, 1u) << "the bus filled the record";
  EXPECT_EQ(adapter().capabilities.surpriseRemovalOK, 1u);
  EXPECT_EQ(adapter().capabilities.deviceState[kernel::PowerSystemWorking], kernel::PowerDeviceD0);

  // Two bad records: version 0 with size 64, and version 1 with size 63. Each fails with
  // STATUS_UNSUCCESSFUL and removable stays 0, which shows the record never reached the bus.
  for (const auto& [version, size] : {std::pair<uint16_t, uint16_t>{0, 64}, {1, 63}}) {
    kernel::DeviceCapabilities bad{};
    bad.version = version;
    bad.size = size;
    EXPECT_EQ(kernel::pnp::QueryCapabilities(pdo(), &bad, true), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bad.removable, 0u) << "passed down to the bus";
  }
  // The query took no lasting reference.
  EXPECT_EQ(IoReferenceCount(adapter()), 1);
}

// A start that fails below the driver, or in the start procedure, admits nothing; the removal
// that follows releases whatever it created.
TEST_F(PnpDispatchTest, FailedStartsAdmitNothingAndRemovalCleansUp) {
  // A stall on the configuration request leaves the adapter Stopped with the lower-start bit set.
  // A stall on the information block leaves it Started without that bit. Neither case admits
  // requests.
  struct Case {
    const char* name;
    device::FaultRule fault;
    PnpState state;
    bool lowerStartBit;
  };
  for (const Case& c : {Case{"configuration", device::FaultRule::OnRequest(0x06, device::FaultKind::Stall),
                             PnpState::Stopped, true},
                        Case{"information block",
                             device::FaultRule::OnRequest(vendor_request::kDeviceInfo, device::FaultKind::Stall),
                             PnpState::Started, false}}) {
    SCOPED_TRACE(c.name);
    ChainOptions options;
    options.start = false;
    ASSERT_TRUE(StartChain(options));
    (void)device().AddFault(c.fault);
    EXPECT_FALSE(NT_SUCCESS(Pnp(IRP_MN_START_DEVICE)));
    EXPECT_EQ(CurrentPnpState(adapter()), c.state);
    EXPECT_EQ(adapter().requestsAdmitted.load(), 0);
    EXPECT_EQ(Open(""), nullptr);
    EXPECT_EQ(lastOpenStatus, STATUS_INVALID_DEVICE_STATE);
    // The kLowerStart bit is set only for the failure below the driver.
    EXPECT_EQ((CurrentErrorCode(adapter()) & error_bits::kLowerStart) != 0, c.lowerStartBit);
    // Removes the adapter and unloads the driver, so the next case's StartChain begins from
    // nothing.
    TearDown();
  }
}

// A stop without a query-stop: each head is destroyed as head destruction does it, and a second
// release finds nothing left to free.
TEST_F(PnpDispatchTest, StopDestroysTheHeadsAndASecondReleaseDoesNothing) {
  ASSERT_TRUE(StartChain());
  // A 640×480 mode with buffers on head 0 gives the stop output-buffer blocks to free.
  TestAdapter::SetModeWithBuffers(adapter().heads[0], 640, 480);
  ASSERT_GT(kernel::verifier::OutstandingBlocks(kTagOutputBuffer), 0u);
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  // After the stop, no block of any of these three tags is left.
  for (kernel::PoolTag tag : {kTagOutputBuffer, kTagEdid, kTagAssociation}) {
    EXPECT_EQ(kernel::verifier::OutstandingBlocks(tag), 0u);
  }
  for (const HeadContext& head : adapter().heads) EXPECT_EQ(head.association, nullptr);
  // A second release after the stop finds nothing to free, and the interface information stays
  // null.
  ReleaseStartResources(adapter());
  EXPECT_EQ(adapter().usbConfiguration.interfaceInfo, nullptr);
}

TEST_F(PnpDispatchTest, TheDeviceEventRecordReachesListenersByteForByte) {
  ASSERT_TRUE(StartChain());
  // Guarded by a mutex because the callback and the reading test may run on different threads.
  struct Seen {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> records;
  } seen;
  kernel::NotificationEntry* entry = nullptr;
  ASSERT_EQ(kernel::RegisterTargetDeviceNotification(
                fdo(),
                [](const kernel::TargetDeviceChange& change, void* context) {
                  auto* s = static_cast<Seen*>(context);
                  std::lock_guard<std::mutex> lock(s->mutex);
                  s->records.emplace_back(change.record.begin(), change.record.end());
                },
                &seen, &entry),
            STATUS_SUCCESS);
  // 0x10120003 is reported as a device event to whoever listens on the FDO.
  EXPECT_TRUE(NT_SUCCESS(ReportDeviceEvent(adapter(), 0x10120003)));
  // Flushed so the callback has run before the entry is unregistered and the record is read.
  kernel::FlushPlugPlayNotifications();
  ASSERT_EQ(kernel::UnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
  // The code's bytes are little-endian: 0x10120003 is stored as 03 00 12 10 at the end of the
  // 32-byte record.
  const std::vector<uint8_t> expected = {0x01, 0x00, 0x20, 0x00,                          // version 1, size 32
                                         0x71, 0x2E, 0x3C, 0x5A, 0x0D, 0x9B, 0x61, 0x4F,  // the event GUID
                                         0x8E, 0x2A, 0x6C, 0x1D, 0x7B, 0x40, 0xE9, 0x13,  //
                                         0x00, 0x00, 0x00, 0x00,                          // no file object
                                         0xFF, 0xFF, 0xFF, 0xFF,                          // no text
                                         0x03, 0x00, 0x12, 0x10};                         // the code
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(seen.records[0], expected);
  // The reported code is also kept as the adapter's last error.
  EXPECT_EQ(adapter().lastError.load(), 0x10120003u);

  // Makes the report call fail: ReportDeviceEvent then returns a failure, yet lastError still
  // takes the code 7.
  kernel::verifier::FailInterfaceCalls(kernel::verifier::InterfaceFault::TargetDeviceChangeReport);
  EXPECT_FALSE(NT_SUCCESS(ReportDeviceEvent(adapter(), 7)));
  // Cleared so that the teardown's own reports are not failed.
  kernel::verifier::ClearInterfaceFaults();
  EXPECT_EQ(adapter().lastError.load(), 7u) << "the code is kept even when its report fails";
}

}  // namespace
}  // namespace driver::test

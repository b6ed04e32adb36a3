// Tests of the status reader: what each report changes, a hot-plugged monitor reaching the
// monitor-change event through the virtual adapter, starting and stopping (also with a read the
// device never answers), a device pulled off the bus, a failed read, and creation failures.
#include "driver/link/status_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

#include "device/edid.h"
#include "driver/link/memory_map.h"
#include "kernel/machine.h"
#include "kernel/thread.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/link/reader_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

using device::FaultKind;
using device::FaultRule;

// Waits for what must happen, on the kernel clock: at real speed, and in tests that run the
// clock fast (where 3000 s of kernel time are 30 s of real time).
constexpr kernel::Duration kLongWait = kernel::Duration::Seconds(30);
constexpr kernel::Duration kFastWait = kernel::Duration::Seconds(3000);

// Builds a 64-byte report with the flags in byte 0, the sequence number little-endian in bytes 12
// to 15 and the event bits in byte 19. For example, sequence 7 gives 07 00 00 00 at bytes 12 to
// 15. In the cases below, flag 0x04 marks a status report, and event bits 0x04, 0x02 and 0x01
// stand for an acknowledgement, a monitor change and an attach.
std::array<uint8_t, 64> Report(uint8_t flags, uint8_t events, uint32_t sequence) {
  std::array<uint8_t, 64> report{};
  report[0] = flags;
  // Byte i takes bits 8*i to 8*i+7, so the lowest byte of the sequence comes first.
  for (int i = 0; i < 4; ++i) report[12 + i] = uint8_t(sequence >> (8 * i));
  report[19] = events;
  return report;
}

// ---- One report ---------------------------------------------------------------------------------

class ReportTest : public AdapterTest {
 protected:
  // The memory map is set up once here, because each case rewinds the ring allocator to ringStart
  // and reuses the same ring.
  ReportTest() {
    EXPECT_EQ(SetUpStandardMemoryMap(adapter, 64), STATUS_SUCCESS);
    adapter.commandSequence = 9;  // commands 5 to 9 are in flight in every case
  }
};

// Table-driven: each case starts from the same five commands in flight and the same acknowledged
// number, then hands one report to the handler.
TEST_F(ReportTest, EachReportChangesOnlyWhatItAnnounces) {
  struct Case {
    const char* name;
    std::array<uint8_t, 64> report;
    // Number of report bytes handed to HandleStatusReport, which may be shorter than the 64-byte
    // array.
    uint32_t length;
    // In-flight commands expected after the report, out of the five (5 to 9) recorded before it.
    uint32_t inFlightAfter;
    // Value of ackedSequence expected after the report. It stays 4 when the report is ignored or
    // carries no acknowledgement.
    int32_t ackedAfter;
    bool monitorChange;
  };
  // Worked numbers: an acknowledgement of 7 retires commands 5, 6 and 7, leaving 2 in flight with
  // acked 7. Acknowledging 5 retires only command 5, leaving 4. A 20-byte report still reaches
  // byte 19, so its acknowledgement of 6 leaves 3. A 19-byte report stops before the event byte
  // and changes nothing. An acknowledgement of 10 is above commandSequence 9 and is ignored. Flags
  // 0xFB have every bit set except 0x04.
  const Case cases[] = {
      {"acknowledgement of 7", Report(0x04, 0x04, 7), 64, 2, 7, false},
      {"monitor change only", Report(0x04, 0x02, 7), 64, 5, 4, true},
      {"attach and acknowledgement together", Report(0x04, 0x05, 5), 64, 4, 5, true},
      {"not a status report", Report(0x00, 0x07, 9), 64, 5, 4, false},
      {"other flag bits only", Report(0xFB, 0x07, 9), 64, 5, 4, false},
      {"ends before the event byte", Report(0x04, 0x07, 9), 19, 5, 4, false},
      {"short but complete up to the event byte", Report(0x04, 0x04, 6), 20, 3, 6, false},
      {"acknowledges a number not sent yet", Report(0x04, 0x04, 10), 64, 5, 4, false},
      {"sequence bit clear: the number is not used", Report(0x04, 0x00, 9), 64, 5, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no commands in flight, so the counts it checks come from this case
    // alone.
    ResetInFlight(adapter);
    // Rewinding the allocator lets five 1000-byte blocks be allocated again in every case.
    adapter.deviceMemory.nextFree = adapter.deviceMemory.ringStart;
    // With 4 acknowledged and commandSequence 9, commands 5 to 9 are the ones outstanding.
    adapter.ackedSequence = 4;
    for (uint32_t sequence = 5; sequence <= 9; ++sequence) {
      uint32_t address = 0;
      ASSERT_EQ(AllocateRingBlock(adapter, 1000, &address), STATUS_SUCCESS);
      // Ties each ring block to its command number, so an acknowledgement can retire blocks up to
      // that number.
      RecordRingBlock(adapter, address, 1000, sequence);
    }
    ASSERT_EQ(InFlightCount(adapter), 5u);
    // Cleared first, so the event state checked below reflects only this case's report.
    adapter.monitorChangeEvent.Reset();
    // The handler runs at dispatch level inside AtDispatch.
    kernel::test::AtDispatch([&] { HandleStatusReport(adapter, c.report.data(), c.length); });
    EXPECT_EQ(InFlightCount(adapter), c.inFlightAfter);
    EXPECT_EQ(adapter.ackedSequence.load(), c.ackedAfter);
    EXPECT_EQ(adapter.monitorChangeEvent.ReadState(), c.monitorChange);
  }
}

// ---- The running reader -------------------------------------------------------------------------

TEST_F(ReaderTest, HotPluggedMonitorSetsTheMonitorChangeEvent) {
  // Output 1 starts with no monitor, so plugging one into it is a real change for the device to
  // report.
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  profile.outputs[1].monitor.reset();
  ASSERT_NO_FATAL_FAILURE(BringUp(profile));
  // Waits until the reader has a read pending on the status endpoint. This confirms the reader is
  // running before the event is checked and the monitor is plugged.
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1));
  EXPECT_FALSE(adapter->monitorChangeEvent.ReadState());

  ASSERT_TRUE(device->PlugMonitor(1, device::monitors::Desktop1080p()));
  EXPECT_EQ(kernel::WaitForSingleObject(adapter->monitorChangeEvent, kLongWait), STATUS_SUCCESS);

  // The reader keeps reading: the monitor leaving is seen as well.
  adapter->monitorChangeEvent.Reset();
  // The next read must be on the bus again before the unplug, so the second report has a read to
  // complete.
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1));
  ASSERT_TRUE(device->UnplugMonitor(1));
  EXPECT_EQ(kernel::WaitForSingleObject(adapter->monitorChangeEvent, kLongWait), STATUS_SUCCESS);
  // One report for the plug and one for the unplug: two in all. The counter is polled with
  // Eventually rather than read once.
  EXPECT_TRUE(kernel::test::Eventually([&] { return adapter->statusReader->reportsHandled.load() == 2; }));
}

// BringUp already starts the reader, so the call at 112 is the second start.
TEST_F(ReaderTest, StartingTwiceRunsOneThreadAndStoppingTwiceIsHarmless) {
  kernel::test::FastClock fast;
  ASSERT_NO_FATAL_FAILURE(BringUp(device::profiles::DualOutputUsb3()));
  EXPECT_EQ(StartStatusReader(*adapter), STATUS_SUCCESS);
  // The second start did not create another thread.
  EXPECT_EQ(kernel::verifier::RunningThreadsOwnedBy(fdo), 1u);
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1, kFastWait));
  EXPECT_EQ(bus.Bus().PendingInCount(kStatusEndpoint), 1u) << "one read outstanding";

  // Stopping ends the reader thread and takes its pending read off the bus. Both are checked right
  // after the call returns.
  StopStatusReader(*adapter);
  EXPECT_EQ(kernel::verifier::RunningThreadsOwnedBy(fdo), 0u);
  EXPECT_EQ(bus.Bus().PendingInCount(kStatusEndpoint), 0u);
  // A stop with nothing running must simply return.
  StopStatusReader(*adapter);

  // Started again (as after power-up), it reads again.
  ASSERT_EQ(StartStatusReader(*adapter), STATUS_SUCCESS);
  // The restarted reader must post a read before the unplug, so that the event below is caused by
  // the reader after the restart.
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1, kFastWait));
  ASSERT_TRUE(device->UnplugMonitor(0));
  EXPECT_EQ(kernel::WaitForSingleObject(adapter->monitorChangeEvent, kFastWait), STATUS_SUCCESS);
}

// Under a held clock, kernel time moves only through Advance. This lets the test place itself on
// either side of the stop's 2-second wait for the unanswered read.
TEST_F(ReaderTest, StopCancelsAnUnansweredReadOnlyAfterTwoSeconds) {
  ASSERT_NO_FATAL_FAILURE(BringUp(device::profiles::DualOutputUsb3()));
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1));
  kernel::test::HeldClock clock;
  // Baseline count. The stopper's timed wait shows up as one more than this.
  const size_t timedWaits = kernel::verifier::TimedWaitsInProgress();
  std::atomic<bool> stopped{false};
  kernel::ThreadRef stopper = kernel::test::StartThread([&] {
    StopStatusReader(*adapter);
    stopped = true;
  });
  // Time is advanced only once the stop is inside its timed wait, or the advance could happen
  // before the wait starts.
  ASSERT_TRUE(kernel::test::Eventually([&] { return kernel::verifier::TimedWaitsInProgress() == timedWaits + 1; }));
  // At 1900 ms the wait has not yet expired.
  clock.Advance(kernel::Duration::Milliseconds(1900));
  // The reader thread has left, the read is still out and the stop still waits for it.
  ASSERT_TRUE(kernel::test::Eventually([&] { return kernel::verifier::RunningThreadsOwnedBy(fdo) == 0; }));
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(bus.Bus().PendingInCount(kStatusEndpoint), 1u);

  // 1900 + 200 = 2100 ms, past the 2-second limit. The stop then cancels the read and returns.
  clock.Advance(kernel::Duration::Milliseconds(200));
  kernel::test::WaitForThread(stopper);
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(bus.Bus().PendingInCount(kStatusEndpoint), 0u);
  // readStatus is read under the reader's spin lock.
  kernel::SpinLockGuard guard(adapter->statusReader->lock);
  EXPECT_EQ(adapter->statusReader->readStatus, STATUS_CANCELLED);
}

TEST_F(ReaderTest, PulledDeviceEndsTheReadsAndStopNeedsNoTimeOut) {
  ASSERT_NO_FATAL_FAILURE(BringUp(device::profiles::DualOutputUsb3()));
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1));
  // Pulling the device must end the reads without a stop, as the checks below show.
  device->Unplug();
  ASSERT_TRUE(kernel::test::Eventually([&] { return adapter->deviceGone.load() != 0; }));
  EXPECT_EQ(bus.Bus().PendingInCount(kStatusEndpoint), 0u) << "no read issued after the device went";
  EXPECT_EQ(kernel::verifier::RunningThreadsOwnedBy(fdo), 1u) << "the thread waits to be stopped";

  // With time standing still, a stop that needed its 2-second wait could not end.
  kernel::test::HeldClock clock;
  std::atomic<bool> stopped{false};
  kernel::ThreadRef stopper = kernel::test::StartThread([&] {
    StopStatusReader(*adapter);
    stopped = true;
  });
  EXPECT_TRUE(kernel::test::Eventually([&] { return stopped.load(); }));
  // If the stop did wait on the clock, advancing past 2 seconds releases it, so the thread can be
  // joined and the failure reported by the expectation above.
  if (!stopped) clock.Advance(kernel::Duration::Seconds(3));  // let the test end either way
  kernel::test::WaitForThread(stopper);
}

TEST_F(ReaderTest, FailedReadIsTriedAgainAfterAPause) {
  // The fast clock lets the pauses between failed reads pass in little real time.
  kernel::test::FastClock fast;
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  profile.outputs[1].monitor.reset();
  // The second argument is false and the reader is started explicitly at 182, after the fault is
  // added, so the first three reads meet the fault.
  ASSERT_NO_FATAL_FAILURE(BringUp(profile, false));
  FaultRule fault = FaultRule::OnEndpoint(kStatusEndpoint, FaultKind::Error);
  fault.times = 3;
  device->AddFault(fault);
  ASSERT_EQ(StartStatusReader(*adapter), STATUS_SUCCESS);
  // A read pending after three injected errors shows the reader kept retrying and did not give up.
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1, kFastWait));
  EXPECT_EQ(device->Counters().faultsInjected, 3u);
  ASSERT_TRUE(device->PlugMonitor(1, device::monitors::Desktop1080p()));
  EXPECT_EQ(kernel::WaitForSingleObject(adapter->monitorChangeEvent, kFastWait), STATUS_SUCCESS);
  // Read errors are not taken as the device being gone.
  EXPECT_EQ(adapter->deviceGone.load(), 0);
}

TEST_F(ReaderTest, WithoutAStatusPipeTheReaderWaitsToBeStopped) {
  kernel::test::HeldClock clock;
  // The third argument false gives a configuration with no status pipe. Creating and starting the
  // reader still succeed, with one thread.
  ASSERT_NO_FATAL_FAILURE(Start(device::profiles::DualOutputUsb3(), kMaxTransferSizeLarge, false));
  ASSERT_EQ(CreateStatusReader(*adapter), STATUS_SUCCESS);
  ASSERT_EQ(StartStatusReader(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(kernel::verifier::RunningThreadsOwnedBy(fdo), 1u);
  StopStatusReader(*adapter);  // no read was issued: no 2-second wait under the held clock
  EXPECT_EQ(kernel::verifier::RunningThreadsOwnedBy(fdo), 0u);
}

// On the second kind (secondOutPipePresent set) StartStatusReader returns success without a
// thread. On other kinds it fails with UNSUCCESSFUL when no reader record was created.
TEST_F(ReaderTest, SecondKindDevicesRunNoReaderAndNoRecordMeansNoStart) {
  ASSERT_NO_FATAL_FAILURE(Start(device::profiles::SecondKind()));
  ASSERT_EQ(adapter->secondOutPipePresent, 1);
  EXPECT_EQ(StartStatusReader(*adapter), STATUS_SUCCESS) << "nothing to start on this kind";
  // Clearing the flag makes the device count as the other kind. No reader was created, so the
  // start finds no record.
  adapter->secondOutPipePresent = 0;
  EXPECT_EQ(StartStatusReader(*adapter), STATUS_UNSUCCESSFUL) << "no record";
  adapter->secondOutPipePresent = 1;
  ASSERT_EQ(CreateStatusReader(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(StartStatusReader(*adapter), STATUS_SUCCESS);
  // Even with a record created, no thread runs on this kind.
  EXPECT_EQ(kernel::verifier::RunningThreadsOwnedBy(fdo), 0u);
}

// Freeing without a stop first must also end the thread, cancel the read and return every block
// with the reader's pool tag.
TEST_F(ReaderTest, FreeingARunningReaderCancelsItsRead) {
  kernel::test::FastClock fast;
  ASSERT_NO_FATAL_FAILURE(BringUp(device::profiles::DualOutputUsb3()));
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1, kFastWait));
  FreeStatusReader(*adapter);
  EXPECT_EQ(adapter->statusReader, nullptr);
  EXPECT_EQ(kernel::verifier::RunningThreadsOwnedBy(fdo), 0u);
  EXPECT_EQ(bus.Bus().PendingInCount(kStatusEndpoint), 0u);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagStatusReader), 0u);
}

TEST_F(ReaderTest, CreationLeavesNothingBehindWhenPoolRefuses) {
  ASSERT_NO_FATAL_FAILURE(Start(device::profiles::DualOutputUsb3()));
  // First pass: every allocation with one tag fails. The reader's own tag and the URB tag are
  // tried in turn, and each must leave no reader and no reader blocks.
  for (kernel::PoolTag tag : {kTagStatusReader, usb::kUrbTag}) {
    kernel::verifier::FailAllocationsWithTag(tag);
    EXPECT_EQ(CreateStatusReader(*adapter), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(adapter->statusReader, nullptr);
    EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagStatusReader), 0u);
    kernel::verifier::ClearAllocationFaults();
  }
  // Failing each allocation of the creation in turn.
  const uint64_t before = kernel::verifier::AllocationCount();
  ASSERT_EQ(CreateStatusReader(*adapter), STATUS_SUCCESS);
  const uint64_t allocations = kernel::verifier::AllocationCount() - before;
  // Frees the reader so each later creation starts from none.
  FreeStatusReader(*adapter);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    kernel::verifier::FailNthAllocation(n);
    EXPECT_EQ(CreateStatusReader(*adapter), STATUS_INSUFFICIENT_RESOURCES);
    kernel::verifier::ClearAllocationFaults();
    // After any single failed allocation, no half-built reader is left attached.
    EXPECT_EQ(adapter->statusReader, nullptr);
  }
}

}  // namespace
}  // namespace driver::test

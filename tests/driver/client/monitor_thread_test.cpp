// The monitor thread over the whole driver: a monitor plugged or pulled is acted on once its
// state has held for four samples a second apart, a change while counting starts every count
// again, heads are debounced apart, and in driver model 0 the association interface follows the
// monitor with the display ID the display side chose.
#include "driver/client/monitor_thread.h"

#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "device/adapter.h"
#include "device/edid.h"
#include "driver/client/association.h"
#include "driver/client/control_codes.h"
#include "driver/client/device_interfaces.h"
#include "driver/link/vendor_requests.h"
#include "tests/driver/client/client_fixture.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/support/kernel_test.h"
#include "usb/wire.h"

namespace driver::test {
namespace {

using kernel::test::Eventually;

class MonitorThreadTest : public DriverChainTest {
 protected:
  // A dual-output adapter detecting monitors on both outputs, output 1 without one at start.
  void StartWithoutSecondMonitor(uint32_t driverModel = 0) {
    ChainOptions options;
    options.profile.outputs[1].monitor.reset();
    options.driverModel = driverModel;
    ASSERT_TRUE(StartChain(options));
    HoldClock();
    ASSERT_EQ(adapter().heads[1].monitorConnected, 0);
    ASSERT_NE(adapter().heads[0].hotplugFlag, 0);
    ASSERT_NE(adapter().heads[1].hotplugFlag, 0);
    ASSERT_TRUE(ThreadWaits());
  }

  uint64_t StatusReads() { return device().RequestCount(vendor_request::kMonitorStatus); }
  uint64_t EdidReads() { return device().RequestCount(vendor_request::kReadEdid); }

  bool ThreadWaits() {
    return Eventually([&] { return kernel::verifier::WaitersOn(adapter().monitorStopEvent) > 0; });
  }
  // Waits until the thread has taken `reads` status samples in all and waits again.
  bool SampledUpTo(uint64_t reads) {
    return Eventually([&] { return StatusReads() >= reads; }) && ThreadWaits() && StatusReads() == reads;
  }
  std::string State(uint64_t expected) {
    const device::DeviceCounters counters = device().Counters();
    return "status reads " + std::to_string(StatusReads()) + ", expected " + std::to_string(expected) +
           "; reports queued " + std::to_string(counters.reportsQueued) + ", delivered " +
           std::to_string(counters.reportsDelivered) + ", merged " + std::to_string(counters.reportsMerged);
  }
  // One second of kernel time: each counting head takes a sample.
  void Tick(uint64_t samples) {
    const uint64_t expected = StatusReads() + samples;
    Advance(kernel::Duration::Milliseconds(kMonitorSampleMs));
    ASSERT_TRUE(SampledUpTo(expected)) << State(expected);
  }
  // A plug or pull: the status report wakes the thread, which samples every present head.
  void Plug(int output, const device::MonitorProfile& monitor) {
    const uint64_t expected = StatusReads() + 2;
    ASSERT_TRUE(device().PlugMonitor(output, monitor));
    ASSERT_TRUE(SampledUpTo(expected)) << State(expected);
  }
  void Pull(int output) {
    const uint64_t expected = StatusReads() + 2;
    ASSERT_TRUE(device().UnplugMonitor(output));
    ASSERT_TRUE(SampledUpTo(expected)) << State(expected);
  }

};

TEST_F(MonitorThreadTest, AMonitorPulledAgainWithinTwoSecondsIsNeverActedOn) {
  StartWithoutSecondMonitor();
  const uint64_t edidReads = EdidReads();
  Plug(1, device::monitors::Desktop1080p());
  Tick(2);
  Tick(2);  // two seconds attached
  Pull(1);  // both counts start again
  Tick(2);
  Tick(2);  // both heads stable: head 0 still attached, head 1 still without a monitor
  Advance(kernel::Duration::Seconds(5));
  ASSERT_TRUE(ThreadWaits());
  EXPECT_EQ(adapter().heads[1].monitorConnected, 0);
  EXPECT_EQ(EdidReads(), edidReads) << "no attach was acted on, so no EDID was read";
}

TEST_F(MonitorThreadTest, AMonitorThatStaysIsActedOnOnceAfterFourSamples) {
  StartWithoutSecondMonitor();
  const uint64_t edidReads = EdidReads();
  Plug(1, device::monitors::Desktop1080p());
  Tick(2);
  Tick(2);
  EXPECT_EQ(adapter().heads[1].monitorConnected, 0) << "three equal samples are not yet stable";
  Tick(2);
  EXPECT_EQ(adapter().heads[1].monitorConnected, 1);
  EXPECT_EQ(EdidReads(), edidReads + 1) << "the attach reads the new monitor's EDID";
  {
    kernel::MutexGuard guard(adapter().heads[1].edidMutex);
    EXPECT_STRNE(adapter().heads[1].monitorName, "") << "and parses it";
    EXPECT_STRNE(adapter().heads[1].monitorName, "UnKnown Monitor");
  }
  const uint64_t reads = StatusReads();
  Advance(kernel::Duration::Seconds(5));
  ASSERT_TRUE(ThreadWaits());
  EXPECT_EQ(StatusReads(), reads) << "stable heads are not sampled again";
  EXPECT_EQ(EdidReads(), edidReads + 1) << "acted on once";
}

TEST_F(MonitorThreadTest, HeadsAreDebouncedApartAndAChangeRestartsEveryCount) {
  StartWithoutSecondMonitor();
  Plug(1, device::monitors::Desktop1080p());
  Tick(2);
  Tick(2);
  Tick(2);  // head 1 acted on: attached
  ASSERT_EQ(adapter().heads[1].monitorConnected, 1);
  Pull(0);
  Tick(2);
  Pull(1);  // head 1's monitor leaves, and another takes its place a second later
  Tick(2);
  Plug(1, device::monitors::UnnamedOffice());
  Tick(2);
  EXPECT_EQ(adapter().heads[0].monitorConnected, 1) << "head 0's count started again with each change";
  Tick(2);
  EXPECT_EQ(adapter().heads[0].monitorConnected, 0);
  Tick(1);  // only head 1 still counts
  EXPECT_EQ(adapter().heads[1].monitorConnected, 1);
  kernel::MutexGuard guard(adapter().heads[1].edidMutex);
  EXPECT_STREQ(adapter().heads[1].monitorName, "UnKnown Monitor")
      << "the swap counts as a detach and an attach: the office monitor (it has no name) was read";
}

kernel::Guid AssociationInterface(int32_t displayId) {
  kernel::Guid guid = kAssociationInterfaceBase;
  guid.data1 += uint32_t(displayId);
  return guid;
}

TEST_F(MonitorThreadTest, InModelZeroThePulledMonitorsAssociationIsWithdrawnAndPublishedAgainWithItsId) {
  StartWithoutSecondMonitor(0);
  constexpr int32_t kDisplayId = 3;
  InterfaceNotices notices(AssociationInterface(kDisplayId));
  auto count = [&](char sign) {
    int n = 0;
    for (const std::string& notice : notices.Seen()) n += notice[0] == sign;
    return n;
  };
  kernel::FileObject* channel = Open("\\DISP00");
  ASSERT_NE(channel, nullptr);
  std::vector<uint8_t> request(16, 0);
  usb::WriteLe32(request.data(), uint32_t(kDisplayId));
  usb::WriteLe32(request.data() + 8, 1);  // do not wait for a display object
  ASSERT_EQ(Control(channel, IOCTL_UD_ASSOCIATE_DISPLAY, request, 16), STATUS_SUCCESS);
  ASSERT_EQ(Close(channel), STATUS_SUCCESS);
  ASSERT_EQ(count('+'), 1);

  Pull(0);
  Tick(2);
  Tick(2);
  EXPECT_EQ(count('-'), 0) << "not before the state is stable";
  Tick(2);
  EXPECT_EQ(count('-'), 1);
  EXPECT_EQ(adapter().heads[0].monitorConnected, 0);

  Plug(0, device::monitors::Desktop1080p());
  Tick(2);
  Tick(2);
  Tick(2);
  EXPECT_EQ(count('+'), 2) << "published again under the ID the display side chose";
  EXPECT_EQ(adapter().heads[0].association->displayId.load(), kDisplayId);
}

TEST_F(MonitorThreadTest, AStopEndsTheThreadWhileItCounts) {
  StartWithoutSecondMonitor();
  Plug(1, device::monitors::Desktop1080p());
  StopMonitorThread(adapter());
  EXPECT_FALSE(adapter().monitorThread);
  EXPECT_EQ(adapter().monitorThreadRunning.load(), 0);
  EXPECT_EQ(adapter().monitorThreadWanted, 1) << "a stop leaves the mark for the wake-up";
}

}  // namespace
}  // namespace driver::test

// The audio route over the whole driver, on an adapter whose firmware takes the route request:
// outputs of type 2 and 8 carry routes A and B, the television on output 1 declares audio, and
// the route reaches the device once changes have settled for 2 seconds.
#include "driver/core/audio_route.h"

#include <gtest/gtest.h>


#include "device/adapter.h"
#include "device/edid.h"
#include "driver/client/mode_setting.h"
#include "driver/link/vendor_requests.h"
#include "kernel/thread.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

using kernel::test::Eventually;

constexpr uint16_t kRouteB = 4;  // bit 2: output B

class AudioRouteTest : public DriverChainTest {
 protected:
  void SetUp() override {
    ChainOptions options;
    options.profile = device::profiles::DualOutputAudioRoute();
    ASSERT_TRUE(StartChain(options));
    HoldClock();
    ASSERT_TRUE(WorkerWaits());
  }
  AudioRouteState& route() { return adapter().audioRoute; }
  uint64_t RouteRequests() { return device().RequestCount(vendor_request::kOutputMask); }
  bool WorkerWaits() {
    return Eventually([&] { return kernel::verifier::WaitersOn(route().routeStopEvent) > 0; });
  }
  // Output 1 switched on, which changes where audio can go.
  void SwitchOutputOn() { ASSERT_TRUE(ChangeMode(adapter().heads[1], {1920, 1080, 32, 60}, 0)); }
  // Moves kernel time once the worker waits again.
  void Advance(int64_t ms) {
    ASSERT_TRUE(WorkerWaits());
    DriverChainTest::Advance(kernel::Duration::Milliseconds(ms));
  }
  bool RouteSent(uint64_t requests) {
    return Eventually([&] { return RouteRequests() >= requests; }) && WorkerWaits() && RouteRequests() == requests;
  }

};

TEST_F(AudioRouteTest, SetUpRoutesTheOutputsByTypeAndKnowsWhichMonitorPlaysAudio) {
  EXPECT_EQ(route().routeOutputA, &adapter().heads[0]);
  EXPECT_EQ(route().routeOutputB, &adapter().heads[1]);
  EXPECT_EQ(route().audioCapableA.load(), 0) << "the desktop monitor has no audio block";
  EXPECT_EQ(route().audioCapableB.load(), 1) << "the television declares audio";
  EXPECT_EQ(adapter().audioWorkerWanted, 1);
  EXPECT_EQ(RouteRequests(), 0u) << "no output is on yet: the route is still 0";
}

TEST_F(AudioRouteTest, TwoChangesWithinTwoSecondsSendOneRouteTwoSecondsAfterTheSecond) {
  SwitchOutputOn();
  Advance(1000);
  AudioMonitorChanged(adapter().heads[0], false);  // a second change a second later
  Advance(1500);
  EXPECT_EQ(RouteRequests(), 0u) << "1.5 s after the second change";
  Advance(600);
  ASSERT_TRUE(RouteSent(1));
  EXPECT_EQ(device().OutputMask(), kRouteB);
  Advance(5000);
  EXPECT_EQ(RouteRequests(), 1u) << "nothing changed since";
}

TEST_F(AudioRouteTest, ARefusedRouteIsSentAgainAtTheNextChange) {
  const int fault = device().AddFault(device::FaultRule::OnRequest(vendor_request::kOutputMask, device::FaultKind::Stall));
  SwitchOutputOn();
  Advance(2100);
  ASSERT_TRUE(RouteSent(1));
  device().RemoveFault(fault);
  EXPECT_EQ(device().OutputMask(), 0u);
  AudioMonitorChanged(adapter().heads[0], false);  // changes nothing of the route itself
  Advance(2100);
  ASSERT_TRUE(RouteSent(2));
  EXPECT_EQ(device().OutputMask(), kRouteB);
}

class NoAudioRouteTest : public DriverChainTest {};

TEST_F(NoAudioRouteTest, AnAdapterWithoutRoutedOutputsStartsNoWorker) {
  ChainOptions options;
  options.profile = device::profiles::DualOutputAudioRoute();
  options.profile.outputs[0].typeNibble = 0x1;
  options.profile.outputs[1].typeNibble = 0x4;
  ASSERT_TRUE(StartChain(options));
  EXPECT_EQ(adapter().audioWorkerWanted, 0);
  EXPECT_FALSE(adapter().audioRoute.routeThread);
  EXPECT_EQ(StartAudioRouteWorker(adapter()), STATUS_SUCCESS);
  EXPECT_FALSE(adapter().audioRoute.routeThread) << "nothing to route, nothing to start";
}

}  // namespace
}  // namespace driver::test

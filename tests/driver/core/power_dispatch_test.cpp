// Sleep and wake through the real driver: how system states become device states, what D3 stops
// and refuses, what the wake-up starts and sends again, and the wait-wake request's refusals.
#include "driver/core/power_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device/vendor_requests.h"
#include "driver/client/control_codes.h"
#include "driver/core/device_events.h"
#include "driver/core/io_reference.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/machine.h"
#include "kernel/power.h"
#include "kernel/sync.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/driver/core/event_log.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

using ::testing::ElementsAreArray;

// A wait-wake request as the system issues it, and how it ended.
class WaitWake {
 public:
  // Asks the power manager for a wait-wake request for S3 on the PDO, with Done as the completion
  // callback and this object as its context. The returned status is only the issue result, which
  // the tests expect to be STATUS_PENDING. The final status arrives later through Done, so the
  // object must outlive the request.
  NTSTATUS Issue(kernel::DeviceObject* pdo) {
    kernel::PowerState state;
    state.systemState = kernel::PowerSystemSleeping3;
    return kernel::PoRequestPowerIrp(pdo, kernel::IRP_MN_WAIT_WAKE, state, &Done, this, nullptr);
  }
  // Checks whether Done has run without blocking, by reading the event's state.
  bool Ended() { return done_.ReadState(); }
  // Blocks until Done has signalled the event, then returns the status that Done stored.
  NTSTATUS Wait() {
    (void)kernel::WaitForSingleObject(done_);
    return status_;
  }

 private:
  // Completion callback: the context is the WaitWake passed by Issue. The status is stored before
  // the event is set, so a Wait that wakes on the event always reads the final status.
  static void Done(kernel::DeviceObject*, uint8_t, kernel::PowerState, void* context, const kernel::IoStatusBlock* io) {
    auto* self = static_cast<WaitWake*>(context);
    self->status_ = io->status;
    self->done_.Set();
  }
  // A notification event stays signalled once set, so Ended and any later Wait keep seeing the
  // completion.
  kernel::Event done_{kernel::EventType::Notification, false};
  // Stays STATUS_PENDING until Done overwrites it with the request's final status.
  NTSTATUS status_ = STATUS_PENDING;
};

// Re-exports the fixture accessors as public so that the WaitWakeEnd lambdas, which receive a
// PowerDispatchTest&, can drive the chain.
class PowerDispatchTest : public DriverChainTest {
 public:
  using DriverChainTest::adapter;
  using DriverChainTest::bus;
  using DriverChainTest::Pnp;
  using DriverChainTest::Remove;

  // The log is attached only after the chain has started, so the start's own display events are
  // never recorded. If the start fails, the ASSERT returns before the log is attached.
  void StartWithLog() {
    ASSERT_TRUE(StartChain());
    log.Attach(adapter());
  }

  // Start commands the device received since the chain started.
  size_t StartCommands() {
    // Counts the kStreamStart vendor requests among every control transfer the bus endpoint has
    // recorded. Tests compare this count before and after an action to see whether a start command
    // was sent.
    size_t count = 0;
    for (const auto& control : bus().Endpoint()->Controls()) {
      if (control.setup.bRequest == device::vendor_request::kStreamStart) ++count;
    }
    return count;
  }
  // Sends a system set-power request to the PDO, with S3 as the default state.
  NTSTATUS Sleep(kernel::SystemPowerState state = kernel::PowerSystemSleeping3) {
    return kernel::power::SendSystemSetPower(pdo(), state);
  }
  // Back to the working state, then until the wake-up work has told the display objects.
  ::testing::AssertionResult Wake() {
    // A failed S0 request is reported with its status name, without waiting for any wake-up work.
    const NTSTATUS status = kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemWorking);
    if (status != STATUS_SUCCESS) return ::testing::AssertionFailure() << "S0: " << StatusName(status);
    return WaitForWakeWork();
  }
  ::testing::AssertionResult WaitForWakeWork() {
    // Sets the reference count the adapter has at rest: 0 once it is no longer added (removed),
    // otherwise 1. Waiting for this count shows that the wake-up work has released its reference.
    const int32_t rest = CurrentPnpState(adapter()) == PnpState::NotAdded ? 0 : 1;
    if (!kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == rest; })) {
      return ::testing::AssertionFailure() << "the wake-up work never ended";
    }
    return ::testing::AssertionSuccess();
  }
  // Counts the running threads that the verifier attributes to the FDO.
  size_t AdapterThreads() { return kernel::verifier::RunningThreadsOwnedBy(fdo()); }

  NTSTATUS VendorWrite(kernel::FileObject* file) {
    // A 16-byte control buffer with the output length set to 0.
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = 0x03;  // a plain request without data
    return Control(file, IOCTL_UD_VENDOR_WRITE, bytes, 0);
  }

  EventLog log;  // outlives the teardown's removal, which calls the objects too
};

TEST_F(PowerDispatchTest, SleepStopsEveryThreadAndWakeStartsThemAndSendsTheStartCommandOnce) {
  StartWithLog();
  const size_t startsBefore = StartCommands();
  // Start must have created threads, otherwise the zero count after the sleep would prove nothing.
  ASSERT_GT(AdapterThreads(), 0u);

  ASSERT_EQ(Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(adapter().devicePowerState.load(), kernel::PowerDeviceD3) << "no wait-wake: D3 whatever the capabilities";
  EXPECT_EQ(AdapterThreads(), 0u);
  EXPECT_EQ(adapter().sendThreadRunning.load(), 0);
  EXPECT_FALSE(StatusReaderRuns(adapter()));
  // Every display object must get exactly one entering-low-power event.
  EXPECT_THAT(log.Take(), ElementsAreArray(EveryObjectGot(display_event::kEnteringLowPower)));
  // The dispatcher drops its reference once the system request has gone down.
  EXPECT_TRUE(kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == 1; }));

  ASSERT_TRUE(Wake());
  EXPECT_EQ(adapter().devicePowerState.load(), kernel::PowerDeviceD0);
  EXPECT_EQ(adapter().poweredDown.load(), 0);
  EXPECT_EQ(adapter().sendThreadRunning.load(), 1);
  EXPECT_TRUE(StatusReaderRuns(adapter()));
  EXPECT_EQ(adapter().monitorThreadRunning.load(), adapter().monitorThreadWanted);
  // The wake-up sends exactly one new start command, not one per restarted thread.
  EXPECT_EQ(StartCommands(), startsBefore + 1);
  EXPECT_THAT(log.Take(), ElementsAreArray(EveryObjectGot(display_event::kFullPower)));
}

TEST_F(PowerDispatchTest, ARequestForTheDeviceStateAlreadyInForceGoesStraightDown) {
  StartWithLog();
  const size_t startsBefore = StartCommands();
  // The start left the device in D0: the first working-state request is no wake-up.
  ASSERT_EQ(kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_TRUE(WaitForWakeWork());
  // No start command was sent and no display event was logged, because the device state did not
  // change.
  EXPECT_EQ(StartCommands(), startsBefore);
  EXPECT_TRUE(log.Take().empty());

  ASSERT_EQ(Sleep(kernel::PowerSystemSleeping3), STATUS_SUCCESS);
  // S3 followed by hibernation: both map to D3, so only the first produces low-power events.
  ASSERT_EQ(Sleep(kernel::PowerSystemHibernate), STATUS_SUCCESS);
  EXPECT_THAT(log.Take(), ElementsAreArray(EveryObjectGot(display_event::kEnteringLowPower)))
      << "hibernation from S3 is D3 again: no second device request";
  // Returns the chain to S0 with its wake-up work finished before teardown.
  ASSERT_TRUE(Wake());
}

TEST_F(PowerDispatchTest, D1KeepsTheThreadsAndItsWakeSendsTheStartCommandAgain) {
  StartWithLog();
  const size_t threads = AdapterThreads();
  const size_t startsBefore = StartCommands();
  // Sends a device set-power request directly, without going through a system state.
  ASSERT_EQ(kernel::power::SendDeviceSetPower(pdo(), kernel::PowerDeviceD1), STATUS_SUCCESS);
  EXPECT_EQ(adapter().devicePowerState.load(), kernel::PowerDeviceD1);
  EXPECT_EQ(AdapterThreads(), threads);
  // D1 does not set poweredDown, unlike the D3 of a system sleep.
  EXPECT_EQ(adapter().poweredDown.load(), 0);
  EXPECT_THAT(log.Take(), ElementsAreArray(EveryObjectGot(display_event::kEnteringLowPower)));

  ASSERT_EQ(kernel::power::SendDeviceSetPower(pdo(), kernel::PowerDeviceD0), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForWakeWork());
  EXPECT_EQ(AdapterThreads(), threads) << "a start of a running thread does nothing";
  // The return from D1 still sends one start command, even though no thread had stopped.
  EXPECT_EQ(StartCommands(), startsBefore + 1);
  EXPECT_THAT(log.Take(), ElementsAreArray(EveryObjectGot(display_event::kFullPower)));
}

TEST_F(PowerDispatchTest, WhileAsleepDeviceWorkIsRefusedAndTheEdidComesFromTheCache) {
  ASSERT_TRUE(StartChain());
  // One handle is opened on the device itself and one on the path of head 0.
  kernel::FileObject* plain = Open("");
  kernel::FileObject* head0 = Open("\\DISP00");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(head0, nullptr);
  std::vector<uint8_t> edid;
  // A 128-byte EDID read while awake, which the later read while asleep must reproduce.
  ASSERT_EQ(Control(head0, IOCTL_UD_GET_EDID_BLOCK, edid, 128), STATUS_SUCCESS);

  ASSERT_EQ(Sleep(), STATUS_SUCCESS);
  // Snapshot of the control-transfer count while asleep. Any later growth would mean a request
  // reached the device.
  const size_t controlsAsleep = bus().Endpoint()->Controls().size();
  // Vendor requests are refused with STATUS_DEVICE_POWERED_OFF while the device is asleep.
  EXPECT_EQ(VendorWrite(plain), STATUS_DEVICE_POWERED_OFF);
  std::vector<uint8_t> cached;
  // Past the cache's 2 seconds of kernel time, so that an awake adapter would ask the device.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Control(head0, IOCTL_UD_GET_EDID_BLOCK, cached, 128), STATUS_SUCCESS);
  EXPECT_EQ(cached, edid);
  EXPECT_EQ(bus().Endpoint()->Controls().size(), controlsAsleep) << "nothing reached the sleeping device";
  // Head threads cannot be started while the adapter sleeps.
  EXPECT_FALSE(StartHeadThreads(adapter().heads[0], nullptr));

  ASSERT_TRUE(Wake());
  // After the wake-up, the same vendor request gets through again.
  EXPECT_EQ(VendorWrite(plain), STATUS_SUCCESS);
}

TEST_F(PowerDispatchTest, AWakeAfterTheAdapterStoppedStartsNothingAndTheNextStartWorks) {
  StartWithLog();
  ASSERT_EQ(Sleep(), STATUS_SUCCESS);
  // Stops the adapter while it sleeps, so the next wake finds a stopped adapter.
  ASSERT_EQ(Pnp(kernel::IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(kernel::IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_TRUE(Wake());
  EXPECT_EQ(AdapterThreads(), 0u) << "the stopped adapter's threads stay stopped";

  // A fresh start after the stop must bring the device to D0 and restart the send thread.
  ASSERT_EQ(Pnp(kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(adapter().devicePowerState.load(), kernel::PowerDeviceD0);
  EXPECT_EQ(adapter().poweredDown.load(), 0) << "a start leaves nothing refused";
  EXPECT_EQ(adapter().sendThreadRunning.load(), 1);
}

TEST_F(PowerDispatchTest, AWakeUpWorkThatCannotBeAllocatedLeavesNothingBehind) {
  StartWithLog();
  ASSERT_EQ(Sleep(), STATUS_SUCCESS);
  (void)log.Take();
  // Every allocation with the wake-work tag fails during the S0 request. The request itself must
  // still succeed.
  kernel::verifier::FailAllocationsWithTag(kTagWakeWork);
  ASSERT_EQ(kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemWorking), STATUS_SUCCESS);
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(adapter().devicePowerState.load(), kernel::PowerDeviceD0);
  // Without its work item, the wake still reaches D0 and tells the display objects. The threads
  // stay stopped, and no tagged block is left allocated.
  EXPECT_EQ(adapter().sendThreadRunning.load(), 0) << "nothing restarts until the next start";
  EXPECT_THAT(log.Take(), ElementsAreArray(EveryObjectGot(display_event::kFullPower)));
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagWakeWork), 0u);
  // The dispatcher drops its reference once the system request has gone down.
  EXPECT_TRUE(kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == 1; }));

  // A stop followed by a start is enough to bring the send thread back.
  ASSERT_EQ(Pnp(kernel::IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(adapter().sendThreadRunning.load(), 1);
}

TEST_F(PowerDispatchTest, WaitWakeIsRefusedInD0AndInAStateTheDeviceCannotWakeFrom) {
  ASSERT_TRUE(StartChain());
  WaitWake inD0;
  // The refusal comes through the completion callback: Issue returns STATUS_PENDING and Wait
  // returns the refusal.
  ASSERT_EQ(inD0.Issue(pdo()), STATUS_PENDING);
  EXPECT_EQ(inD0.Wait(), STATUS_INVALID_DEVICE_STATE);

  ASSERT_EQ(kernel::power::SendDeviceSetPower(pdo(), kernel::PowerDeviceD1), STATUS_SUCCESS);
  adapter().capabilities.deviceWake = kernel::PowerDeviceD2;  // wakes from D2 and lighter only
  WaitWake inD1;
  ASSERT_EQ(inD1.Issue(pdo()), STATUS_PENDING);
  EXPECT_EQ(inD1.Wait(), STATUS_INVALID_DEVICE_STATE);
  // A refused request leaves nothing armed.
  EXPECT_EQ(adapter().waitWakeArmed.load(), 0);
  // The dispatcher drops its reference just after completing.
  EXPECT_TRUE(kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == 1; }));
  // Back to D0 and the end of its wake-up work, so teardown finds the adapter at rest.
  ASSERT_EQ(kernel::power::SendDeviceSetPower(pdo(), kernel::PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_TRUE(WaitForWakeWork());
}

// A wait-wake armed in D2 (the bus's device can wake from D2 and lighter), and how it ends.
struct WaitWakeEnd {
  // Used as the test-name suffix and by PrintTo.
  const char* name;
  // Action that makes the armed wait-wake end.
  std::function<void(PowerDispatchTest&)> end;
  // Status the wait-wake must complete with after that action.
  NTSTATUS status;
};

// Each parameter arms a wait-wake in D2, runs one way of ending it, and checks the final status
// and the release of the request's reference.
class WaitWakeEndTest : public PowerDispatchTest, public ::testing::WithParamInterface<WaitWakeEnd> {
 protected:
  void ArmInD2(WaitWake& wake) {
    // Moves the device to D2, issues the wait-wake, and waits until the bus holds it pending. The
    // request must then be armed but not yet completed.
    ASSERT_EQ(kernel::power::SendDeviceSetPower(pdo(), kernel::PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(wake.Issue(pdo()), STATUS_PENDING);
    ASSERT_TRUE(kernel::test::Eventually([&] { return bus().Bus().WaitWakePending(); }));
    EXPECT_EQ(adapter().waitWakeArmed.load(), 1);
    EXPECT_FALSE(wake.Ended()) << "the dispatch thread does not wait for the bus";
  }
};

// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const WaitWakeEnd& c, std::ostream* out) { *out << c.name; }

TEST_P(WaitWakeEndTest, EndsAtTheBusWithItsStatusAndDropsItsReference) {
  StartWithLog();
  WaitWake wake;
  ASSERT_NO_FATAL_FAILURE(ArmInD2(wake));
  // Runs this case's ending action. The wait below then checks the status the request completed
  // with.
  GetParam().end(*this);
  EXPECT_EQ(wake.Wait(), GetParam().status);
  EXPECT_FALSE(bus().Bus().WaitWakePending());
  if (!added()) return;  // removed: the removal waited for the request's reference
  EXPECT_EQ(adapter().waitWakeArmed.load(), 0);
  // Once completed, the request releases its adapter reference, leaving only the resting 1.
  EXPECT_TRUE(kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == 1; }));
}

// A wake raised by the bus completes the request with STATUS_SUCCESS. Every other ending cancels
// it. Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Ends, WaitWakeEndTest,
    ::testing::Values(
        WaitWakeEnd{"TheDeviceWakesTheSystem", [](PowerDispatchTest& t) { EXPECT_TRUE(t.bus().Bus().TriggerWake()); },
                    STATUS_SUCCESS},
        WaitWakeEnd{"TheSystemWakesFirst",
                    [](PowerDispatchTest& t) {
                      // A sleep with the wait armed maps through the capabilities: D2, where the
                      // device already is, so the request goes straight down.
                      EXPECT_EQ(t.Sleep(), STATUS_SUCCESS);
                      // With the wait armed, S3 maps through the capabilities to D2, where the
                      // device already is.
                      EXPECT_EQ(t.adapter().devicePowerState.load(), kernel::PowerDeviceD2);
                      EXPECT_TRUE(t.Wake());
                    },
                    STATUS_CANCELLED},
        WaitWakeEnd{"QueryStop",
                    [](PowerDispatchTest& t) {
                      // A query-stop cancels the armed wait even when the stop is cancelled
                      // afterwards.
                      EXPECT_EQ(t.Pnp(kernel::IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
                      EXPECT_EQ(t.Pnp(kernel::IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
                    },
                    STATUS_CANCELLED},
        WaitWakeEnd{"SurpriseRemoval",
                    [](PowerDispatchTest& t) { EXPECT_EQ(t.Pnp(kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS); },
                    STATUS_CANCELLED},
        WaitWakeEnd{"Removal", [](PowerDispatchTest& t) { EXPECT_EQ(t.Remove(), STATUS_SUCCESS); },
                    STATUS_CANCELLED}),
    [](const auto& info) { return std::string(info.param.name); });

// Every capability entry is D2 except hibernation, which is left unspecified. Without an armed
// wait, any sleep state gives D3. With one armed, S3 gives D2. The unspecified hibernation entry
// and the raw value 9 both fall back to D3. S0 gives D0 in either case.
TEST(DeviceStateForSystemStateTest, MapsThroughTheCapabilitiesOnlyWhileAWaitWakeIsArmed) {
  AdapterContext adapter;
  for (auto& state : adapter.capabilities.deviceState) state = kernel::PowerDeviceD2;
  adapter.capabilities.deviceState[kernel::PowerSystemHibernate] = kernel::PowerDeviceUnspecified;
  EXPECT_EQ(DeviceStateForSystemState(adapter, kernel::PowerSystemWorking), kernel::PowerDeviceD0);
  EXPECT_EQ(DeviceStateForSystemState(adapter, kernel::PowerSystemSleeping1), kernel::PowerDeviceD3);
  adapter.waitWakeArmed = 1;
  EXPECT_EQ(DeviceStateForSystemState(adapter, kernel::PowerSystemWorking), kernel::PowerDeviceD0);
  EXPECT_EQ(DeviceStateForSystemState(adapter, kernel::PowerSystemSleeping3), kernel::PowerDeviceD2);
  EXPECT_EQ(DeviceStateForSystemState(adapter, kernel::PowerSystemHibernate), kernel::PowerDeviceD3)
      << "a state the capabilities leave open is D3";
  EXPECT_EQ(DeviceStateForSystemState(adapter, kernel::SystemPowerState(9)), kernel::PowerDeviceD3);
}

}  // namespace
}  // namespace driver::test

// Device power through the virtual bus: a device set-power request puts the adapter in that state
// before it completes; in D3 every URB fails with the adapter's own answer (logged and captured as
// it crossed the cable) and a status read left waiting ends; D1, D2 and D0 answer as usual.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel/power.h"
#include "tests/device/device_test_util.h"
#include "tests/device/tshark.h"
#include "tests/usb/urb_client.h"
#include "usb/virtual/virtual_bus.h"

namespace usb {
namespace {

using test::AsyncUrb;
using test::SubmitSync;

// 0x02 is OUT endpoint 2. 0x83 has the direction bit set, making it IN endpoint 3.
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kStatusIn = 0x83;

// The endpoint is driven directly, with no bus. Each case checks the adapter state right after
// SetDevicePower.
TEST(VirtualEndpoint, DevicePowerStatesBecomeTheAdaptersStates) {
  auto adapter = device::test::Make(device::profiles::DualOutputUsb3());
  VirtualEndpoint endpoint(*adapter);
  const struct {
    kernel::DevicePowerState state;
    device::DevicePower power;
  } cases[] = {
      {kernel::PowerDeviceD3, device::DevicePower::D3},
      {kernel::PowerDeviceD0, device::DevicePower::D0},
      {kernel::PowerDeviceD2, device::DevicePower::D2},
      {kernel::PowerDeviceD1, device::DevicePower::D1},
      // Values that name no state leave the adapter where it is.
      {kernel::PowerDeviceUnspecified, device::DevicePower::D1},
      {kernel::PowerDeviceMaximum, device::DevicePower::D1},
  };
  // The order matters: the last two cases expect D1 only because the case before them left the
  // adapter in D1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    endpoint.SetDevicePower(c.state);
    EXPECT_EQ(adapter->PowerState(), c.power);
  }
}

class VirtualBusPower : public ::testing::Test {
 protected:
  // Start asserts inside a helper, and gtest does not run the test body after a fatal failure in
  // SetUp.
  void SetUp() override { Start(device::VirtualAdapter::Create(device::profiles::DualOutputUsb3())); }
  void TearDown() override { bus_.Stop(); }

  // Interface 0 is selected through the same synchronous URB path the driver uses.
  void Start(std::unique_ptr<device::VirtualAdapter> adapter) {
    ASSERT_NE(adapter, nullptr);
    adapter_ = std::move(adapter);
    ASSERT_EQ(bus_.Start(adapter_.get()), STATUS_SUCCESS);
    std::map<uint8_t, PipeHandle> pipes;
    ASSERT_EQ(test::SelectInterface0(bus_.Pdo(), adapter_->ConfigurationDescriptor(), &pipes), STATUS_SUCCESS);
    // A missing address makes operator[] insert a null handle, which the ASSERT_NEs below catch.
    bulkOut_ = pipes[kBulkOut];
    statusIn_ = pipes[kStatusIn];
    ASSERT_NE(bulkOut_, nullptr);
    ASSERT_NE(statusIn_, nullptr);
  }

  // The set-power request's own status is returned. The tests expect it to succeed even for D3.
  NTSTATUS SetPower(kernel::DevicePowerState state) {
    return kernel::power::SendDeviceSetPower(bus_.Pdo(), state);
  }

  void BuildStatusRead(Urb* urb, uint8_t* report) {
    // The read is 64 bytes with short transfers allowed, so a shorter report is not an error.
    BuildBulkOrInterruptTransfer(urb, statusIn_, report, nullptr, 64,
                                 USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  }

  // One URB of each kind the driver sends; the status and USBD status it ended with.
  struct Outcome {
    NTSTATUS status;
    USBD_STATUS usbd;
  };
  struct Request {
    const char* name;
    std::function<Outcome(VirtualBusPower&)> send;
  };
  static std::vector<Request> Requests() {
    // SubmitSync's status is paired with the USBD status the URB header was left with.
    auto finish = [](VirtualBusPower& t, Urb& urb) { return Outcome{SubmitSync(t.bus_.Pdo(), &urb), urb.header.status}; };
    // There are three control requests and one bulk OUT, which is why the log checks below expect
    // 3 controls and 1 out.
    return {
        {"vendor IN",
         [finish](VirtualBusPower& t) {
           Urb urb;
           uint8_t size[1];
           // This is a one-byte vendor IN read into size.
           BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                                     USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x88, 0, 0, size,
                                     nullptr, 1);
           return finish(t, urb);
         }},
        {"vendor OUT",
         [finish](VirtualBusPower& t) {
           Urb urb;
           // This is a vendor OUT with no data stage: the buffer is null and the length is 0.
           BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x31, 0, 0, nullptr,
                                     nullptr, 0);
           return finish(t, urb);
         }},
        {"descriptor",
         [finish](VirtualBusPower& t) {
           Urb urb;
           uint8_t descriptor[18];
           // 18 bytes is the size of a standard USB device descriptor.
           BuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, nullptr, sizeof descriptor);
           return finish(t, urb);
         }},
        {"command stream",
         [finish](VirtualBusPower& t) {
           Urb urb;
           std::vector<uint8_t> command = device::test::MemoryWrite(0x400000, device::test::Pattern(64, 1));
           // The command goes down the bulk OUT pipe selected in Start.
           BuildBulkOrInterruptTransfer(&urb, t.bulkOut_, command.data(), nullptr, uint32_t(command.size()),
                                        USBD_SHORT_TRANSFER_OK);
           return finish(t, urb);
         }},
    };
  }

  VirtualBus bus_;
  std::unique_ptr<device::VirtualAdapter> adapter_;
  PipeHandle bulkOut_ = nullptr;
  PipeHandle statusIn_ = nullptr;
};

// D3 sits between D2 and D0, so the D0 and D1 cases also show that requests succeed again once the
// adapter leaves D3.
TEST_F(VirtualBusPower, InD3EveryRequestFailsWithTheDevicesOwnAnswerAndInOtherStatesSucceeds) {
  const struct {
    kernel::DevicePowerState state;
    device::DevicePower power;
    Outcome outcome;
  } cases[] = {
      {kernel::PowerDeviceD2, device::DevicePower::D2, {STATUS_SUCCESS, USBD_STATUS_SUCCESS}},
      {kernel::PowerDeviceD3, device::DevicePower::D3, {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING}},
      {kernel::PowerDeviceD0, device::DevicePower::D0, {STATUS_SUCCESS, USBD_STATUS_SUCCESS}},
      {kernel::PowerDeviceD1, device::DevicePower::D1, {STATUS_SUCCESS, USBD_STATUS_SUCCESS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_EQ(SetPower(c.state), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PowerState(), c.power) << "in the state once the request has completed";
    // The counter is cumulative across cases, so only its growth during this case is compared.
    const uint64_t unanswered = adapter_->Counters().requestsWhilePoweredDown;
    // The log is cleared here so that Controls and Outs hold only this case's four requests.
    bus_.Endpoint()->ClearLog();
    for (const Request& r : Requests()) {
      SCOPED_TRACE(r.name);
      const Outcome outcome = r.send(*this);
      EXPECT_EQ(outcome.status, c.outcome.status);
      EXPECT_EQ(outcome.usbd, c.outcome.usbd);
    }
    // The failures came from the device: it saw every request, and the log shows its answers.
    const bool down = c.power == device::DevicePower::D3;
    // In D3 the counter must grow by one per request (four). In any other state it must not grow.
    EXPECT_EQ(adapter_->Counters().requestsWhilePoweredDown - unanswered, down ? Requests().size() : 0u);
    const auto controls = bus_.Endpoint()->Controls();
    const auto outs = bus_.Endpoint()->Outs();
    ASSERT_EQ(controls.size(), 3u);
    ASSERT_EQ(outs.size(), 1u);
    // Each logged result carries the failing USBD status, which shows the failure was the device's
    // answer and was not decided by the bus.
    for (const auto& record : controls) EXPECT_EQ(record.result.status, c.outcome.usbd);
    EXPECT_EQ(outs[0].result.status, c.outcome.usbd);
    // D3 must not make the bus treat the device as removed.
    EXPECT_FALSE(bus_.Bus().DeviceGone()) << "an unpowered device is still on the bus";
  }
}

TEST_F(VirtualBusPower, AStatusReadWaitingWhenThePowerGoesEndsAndTheCaptureShowsHow) {
  // Without tshark the test still runs; only the capture checks at the end are skipped.
  const bool tshark = device::test::TsharkInstalled();
  const device::test::CaptureFile file("nivra-virtual-power");
  if (tshark) {
    std::string error;
    ASSERT_TRUE(adapter_->StartCapture(file.Path(), &error)) << error;
  }
  uint8_t report[64];
  AsyncUrb waiting;
  BuildStatusRead(&waiting.urb, report);
  ASSERT_EQ(waiting.Submit(bus_.Pdo()), STATUS_PENDING);
  // The test waits until the bus holds the read. Otherwise the power change could arrive before
  // the read is queued, and no waiting read would be tested.
  ASSERT_TRUE(bus_.Bus().WaitForPendingIn(kStatusIn, 1));

  ASSERT_EQ(SetPower(kernel::PowerDeviceD3), STATUS_SUCCESS);
  // The waiting read ends with the same status pair as any request sent in D3.
  ASSERT_TRUE(waiting.Wait());
  EXPECT_EQ(waiting.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(waiting.urb.header.status, USBD_STATUS_DEV_NOT_RESPONDING);
  // The bus must no longer be holding the ended read.
  EXPECT_EQ(bus_.Bus().PendingInCount(kStatusIn), 0u);

  // Back in D0 a read waits again, and a report ends it.
  ASSERT_EQ(SetPower(kernel::PowerDeviceD0), STATUS_SUCCESS);
  AsyncUrb next;
  BuildStatusRead(&next.urb, report);
  ASSERT_EQ(next.Submit(bus_.Pdo()), STATUS_PENDING);
  ASSERT_TRUE(bus_.Bus().WaitForPendingIn(kStatusIn, 1));
  // The read must still be waiting. It only completes, with all 64 bytes, after UnplugMonitor(1).
  EXPECT_FALSE(next.Done());
  ASSERT_TRUE(adapter_->UnplugMonitor(1));
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.status, STATUS_SUCCESS);
  EXPECT_EQ(next.urb.bulkOrInterruptTransfer.transferred, 64u);

  // The skip comes after the functional checks, so their results still count.
  if (!tshark) GTEST_SKIP() << "tshark is not installed: the capture is not read back";
  // The capture is stopped before the file is read back.
  adapter_->StopCapture();
  // The first read: submitted once, however often the bus asked, and ended with a protocol error.
  const std::string all = file.Tshark("-Y 'usb.endpoint_address == 0x83' -T fields -E separator=, "
                                      "-e usb.urb_id -e usb.urb_type -e usb.urb_status");
  const std::vector<std::string> packets = device::test::Lines(all);
  // Filtering on endpoint 0x83 leaves a submission and a completion for each of the two reads.
  // Only the first pair is checked.
  ASSERT_EQ(packets.size(), 4u) << all;
  // The URB id is the first comma-separated field. The completion line must repeat it, which ties
  // 'C' to the same 'S'.
  const std::string id = packets[0].substr(0, packets[0].find(','));
  EXPECT_EQ(packets[0], id + ",'S',-115") << all;
  EXPECT_EQ(packets[1], id + ",'C',-71") << all;
}

}  // namespace
}  // namespace usb

// Tests of the virtual bus under the driver: the adapter's outcomes as bus results, interrupt IN
// transfers that wait until the adapter has a status report, and the two internal requests the
// PDO answers for the second kind of adapter.
#include "usb/virtual/virtual_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "driver/link/usb_transport.h"
#include "driver/link/vendor_requests.h"
#include "kernel/irp.h"
#include "kernel/sync.h"
#include "tests/driver/link/link_fixture.h"

namespace driver::test {
namespace {

// Each check pairs a device outcome with the second argument, which the pending cases below show
// is whether the transfer is IN; Ok, Stall and DeviceGone are checked only with false and Error
// only with true.
TEST(VirtualBusMappingTest, DeviceOutcomesBecomeBusResults) {
  using device::TransferStatus;
  EXPECT_EQ(usb::UsbdStatusFor(TransferStatus::Ok, false), usb::USBD_STATUS_SUCCESS);
  EXPECT_EQ(usb::UsbdStatusFor(TransferStatus::Stall, false), usb::USBD_STATUS_STALL_PID);
  EXPECT_EQ(usb::UsbdStatusFor(TransferStatus::Error, true), usb::USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(usb::UsbdStatusFor(TransferStatus::DeviceGone, false), usb::USBD_STATUS_DEVICE_GONE);
  // Only an IN transfer can wait at the bus; anything else that never ends is a time-out.
  EXPECT_EQ(usb::UsbdStatusFor(TransferStatus::Pending, true), usb::USBD_STATUS_PENDING);
  // NeverCompletes behaves like Pending for an IN transfer, so it stays queued at the bus, while
  // the same outcome on a non-IN transfer becomes a time-out.
  EXPECT_EQ(usb::UsbdStatusFor(TransferStatus::NeverCompletes, true), usb::USBD_STATUS_PENDING);
  EXPECT_EQ(usb::UsbdStatusFor(TransferStatus::NeverCompletes, false), usb::USBD_STATUS_TIMEOUT);
}

// An interrupt IN transfer sent the way the status reader sends it, observed from its completion.
class StatusRead {
 public:
  // Keeps a reference to the adapter, so the adapter context must outlive this object.
  explicit StatusRead(AdapterContext& adapter) : adapter_(adapter) {}
  // Frees the URB only when Submit got as far as allocating one, so an object that was never
  // submitted is destroyed without a free.
  ~StatusRead() {
    if (urb_) usb::FreeUrb(urb_);
  }
  // Builds an interrupt IN URB on the adapter's interrupt pipe that reads into report_, wraps it
  // in an internal device-control IRP aimed at the lower device object with done_ and ioStatus_ as
  // its completion event and status, and returns what CallDriver returns; the tests expect
  // STATUS_PENDING while the adapter has no report.
  NTSTATUS Submit() {
    urb_ = usb::AllocateUrb();
    if (!urb_) return STATUS_INSUFFICIENT_RESOURCES;
    // USBD_SHORT_TRANSFER_OK lets a report shorter than the 64-byte buffer complete successfully,
    // with the actual length left in the URB's transferred count.
    usb::BuildBulkOrInterruptTransfer(urb_, static_cast<usb::PipeHandle>(adapter_.interruptPipe), report_.data(),
                                      nullptr, uint32_t(report_.size()),
                                      usb::USBD_TRANSFER_DIRECTION_IN | usb::USBD_SHORT_TRANSFER_OK);
    // The true argument makes this an internal device-control request, the kind that carries URB
    // submissions.
    irp_ = kernel::BuildDeviceIoControlRequest(usb::IOCTL_INTERNAL_USB_SUBMIT_URB, adapter_.lowerDeviceObject,
                                               nullptr, 0, nullptr, 0, true, &done_, &ioStatus_);
    if (!irp_) return STATUS_INSUFFICIENT_RESOURCES;
    // The lower driver finds the URB in argument1 of the stack location it receives, so this must
    // be set before CallDriver.
    kernel::GetNextIrpStackLocation(irp_)->parameters.others.argument1 = urb_;
    return kernel::CallDriver(adapter_.lowerDeviceObject, irp_);
  }
  // Reads the event state without waiting, so a test can assert that the read is still
  // outstanding.
  bool Done() const { return done_.ReadState(); }
  void Wait() { (void)kernel::WaitForSingleObject(done_); }
  NTSTATUS Status() const { return ioStatus_.status; }
  // Reads the URB, so it needs a prior Submit that allocated one; the count is meaningful once the
  // read has completed.
  uint32_t Transferred() const { return urb_->bulkOrInterruptTransfer.transferred; }
  const std::vector<uint8_t>& Report() const { return report_; }

 private:
  AdapterContext& adapter_;
  usb::Urb* urb_ = nullptr;
  kernel::Irp* irp_ = nullptr;
  kernel::Event done_{kernel::EventType::Notification, false};
  kernel::IoStatusBlock ioStatus_;
  // Filled with 0xEE so bytes the transfer did not write stay recognisable.
  std::vector<uint8_t> report_ = std::vector<uint8_t>(64, 0xEE);
};

TEST_F(LinkTest, StatusReadWaitsUntilTheAdapterHasAReport) {
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  const device::MonitorProfile monitor = *profile.outputs[1].monitor;
  Start(profile);
  device->UnplugMonitor(1);
  // Start-up and the unplug leave reports queued; each drain read consumes one, otherwise the
  // measured read would complete at once instead of waiting.
  while (device->ReportPending()) {  // drain what start-up and the unplug left
    StatusRead drain(*adapter);
    ASSERT_EQ(drain.Submit(), STATUS_PENDING);
    drain.Wait();
  }
  StatusRead read(*adapter);
  ASSERT_EQ(read.Submit(), STATUS_PENDING);
  // Waits until the bus holds the read as a pending IN transfer on the status endpoint, so the
  // report made by the plug below arrives while the read is queued rather than before it.
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1));
  EXPECT_FALSE(read.Done());
  // Plugging the monitor back makes the adapter produce a status report, which completes the
  // waiting read.
  ASSERT_TRUE(device->PlugMonitor(1, monitor));
  read.Wait();
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(read.Transferred(), device::kStatusReportSize);
  // The test expects the attached bit for the replugged output in byte 19 of the report.
  EXPECT_TRUE(read.Report()[19] & device::report_bits::kMonitorAttached);
}

TEST_F(LinkTest, PendingStatusReadEndsWhenTheAdapterIsPulled) {
  Start(device::profiles::DualOutputUsb3());
  while (device->ReportPending()) {
    StatusRead drain(*adapter);
    ASSERT_EQ(drain.Submit(), STATUS_PENDING);
    drain.Wait();
  }
  StatusRead read(*adapter);
  ASSERT_EQ(read.Submit(), STATUS_PENDING);
  ASSERT_TRUE(bus.Bus().WaitForPendingIn(kStatusEndpoint, 1));
  // Pulling the whole adapter ends the queued read, and the IRP completes with
  // STATUS_NO_SUCH_DEVICE.
  device->Unplug();
  read.Wait();
  EXPECT_EQ(read.Status(), STATUS_NO_SUCH_DEVICE);
}

// Sends an internal request the way the second kind's start-up does: buffered, synchronously.
NTSTATUS SendInternal(AdapterContext& adapter, uint32_t code, std::vector<uint8_t>* output, uint32_t* returned) {
  // A notification event stays signalled once set, so the wait below returns even if the IRP
  // completes before it starts.
  kernel::Event done(kernel::EventType::Notification, false);
  kernel::IoStatusBlock ioStatus;
  // The output vector is the IRP's buffered output; its size goes with it so the PDO can refuse a
  // buffer that is too small, as the 4-byte case does.
  kernel::Irp* irp = kernel::BuildDeviceIoControlRequest(code, adapter.lowerDeviceObject, nullptr, 0, output->data(),
                                                         uint32_t(output->size()), true, &done, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = kernel::CallDriver(adapter.lowerDeviceObject, irp);
  // Only a pending IRP needs the wait; on synchronous completion the returned status is already
  // final.
  if (status == STATUS_PENDING) {
    (void)kernel::WaitForSingleObject(done);
    status = ioStatus.status;
  }
  *returned = uint32_t(ioStatus.information);
  return status;
}

// Reads four bytes little-endian starting at `at`; for example bytes 10 00 00 00 give 16. The
// vector must hold at least at + 4 bytes.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

TEST_F(LinkTest, PdoAnswersTheSecondKindsInternalRequests) {
  const device::AdapterProfile profile = device::profiles::SecondKind();
  Start(profile);
  std::vector<uint8_t> query(8, 0xEE);
  uint32_t returned = 0;
  // An 8-byte buffer is enough for the query, and all 8 bytes come back.
  EXPECT_EQ(SendInternal(*adapter, device::kInternalQueryDevice, &query, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 8u);

  std::vector<uint8_t> sizes(16);
  // A 16-byte buffer receives only the layout: four little-endian words giving the EDID offset and
  // length, then the mode data offset and length.
  ASSERT_EQ(SendInternal(*adapter, device::kInternalMonitorData, &sizes, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 16u);
  const uint32_t edidOffset = U32(sizes, 0), edidLength = U32(sizes, 4);
  const uint32_t modeOffset = U32(sizes, 8), modeLength = U32(sizes, 12);
  ASSERT_EQ(edidLength, profile.outputs[0].monitor->edid.size());
  ASSERT_GT(modeLength, 0u);
  // The second call's buffer ends where the later of the two blocks ends; for instance, EDID at 16
  // with length 128 and modes at 144 with length 40 would give 184 bytes.
  std::vector<uint8_t> whole(std::max(edidOffset + edidLength, modeOffset + modeLength));
  ASSERT_EQ(SendInternal(*adapter, device::kInternalMonitorData, &whole, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, whole.size());
  EXPECT_TRUE(std::equal(profile.outputs[0].monitor->edid.begin(), profile.outputs[0].monitor->edid.end(),
                         whole.begin() + edidOffset));

  // Four bytes is less than the 8 bytes the query fills.
  std::vector<uint8_t> tiny(4);
  EXPECT_EQ(SendInternal(*adapter, device::kInternalQueryDevice, &tiny, &returned), STATUS_BUFFER_TOO_SMALL);
  // Other internal requests still reach the bus, which knows only the URB one.
  std::vector<uint8_t> other(8);
  // The PDO does not answer this code itself, so it passes down to the bus, which refuses it.
  EXPECT_EQ(SendInternal(*adapter, 0x222408, &other, &returned), STATUS_INVALID_DEVICE_REQUEST);
  // URBs still go through the interception.
  uint32_t version = 0;
  // FirmwareInfo goes out as a URB, so its success shows that URB traffic still passes the PDO's
  // handling of internal requests.
  EXPECT_EQ(FirmwareInfo(*adapter, kFirmwareImageVer, &version), STATUS_SUCCESS);
  EXPECT_EQ(version, profile.imageVer);
}

// For an adapter of another kind the PDO refuses the internal requests; once the adapter is pulled
// they fail with STATUS_NO_SUCH_DEVICE instead.
TEST_F(LinkTest, OtherKindsRefuseTheInternalRequests) {
  Start(device::profiles::ClassicUsb2());
  std::vector<uint8_t> query(8);
  uint32_t returned = 0;
  EXPECT_EQ(SendInternal(*adapter, device::kInternalQueryDevice, &query, &returned), STATUS_INVALID_DEVICE_REQUEST);
  device->Unplug();
  EXPECT_EQ(SendInternal(*adapter, device::kInternalMonitorData, &query, &returned), STATUS_NO_SUCH_DEVICE);
}

}  // namespace
}  // namespace driver::test

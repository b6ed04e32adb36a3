// The traffic capture: usbmon headers laid out as Linux writes them, and a capture of a short
// session that tshark opens and decodes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device/capture.h"
#include "device_test_util.h"
#include "tests/device/tshark.h"

namespace device {
namespace {

using test::CaptureFile;
using test::CapturingAdapter;
using test::Get16;
using test::Get32;
using test::Lines;
using test::SetupBytes;
using test::TsharkInstalled;

TEST(Capture, UsbmonHeaderOfAControlSubmission) {
  UsbPacket packet;
  packet.id = 0x1122334455667788ull;
  packet.transferType = UsbTransferType::Control;
  packet.endpoint = 0x80;
  packet.deviceAddress = 5;
  packet.busNumber = 3;
  packet.setup = SetupBytes(0xC0, 0x80, 0x0080, 1, 128);
  packet.timestamp = 12'345'678;  // 1.2345678 s
  packet.status = usbmon_status::kInProgress;
  packet.length = 128;
  const std::array<uint8_t, 64> h = EncodeUsbmonHeader(packet, 0);
  const std::span<const uint8_t> b = h;
  EXPECT_EQ(Get32(b, 0), 0x55667788u);
  EXPECT_EQ(Get32(b, 4), 0x11223344u);
  EXPECT_EQ(h[8], 'S');
  EXPECT_EQ(h[9], 2);
  EXPECT_EQ(h[10], 0x80);
  EXPECT_EQ(h[11], 5);
  EXPECT_EQ(Get16(b, 12), 3u);
  EXPECT_EQ(h[14], 0) << "setup present";
  EXPECT_EQ(h[15], '<') << "no data with an IN submission";
  EXPECT_EQ(Get32(b, 16), 1u);
  EXPECT_EQ(Get32(b, 24), 234'567u);
  EXPECT_EQ(static_cast<int32_t>(Get32(b, 28)), -115);
  EXPECT_EQ(Get32(b, 32), 128u);
  EXPECT_EQ(Get32(b, 36), 0u);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 40, h.begin() + 48),
            std::vector<uint8_t>(packet.setup->begin(), packet.setup->end()));
  EXPECT_EQ(Get32(b, 56), 0x200u) << "direction in";
}

TEST(Capture, TsharkDecodesTheSetupOfEveryControlRequest) {
  if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  const CaptureFile file("nivra-device-capture");
  auto adapter = CapturingAdapter(file);
  ASSERT_NE(adapter, nullptr);

  std::vector<uint8_t> buffer(255);
  ASSERT_EQ(adapter->ControlTransfer(SetupBytes(0x80, 6, 0x0100, 0, 18), buffer).status, TransferStatus::Ok);
  ASSERT_EQ(test::VendorIn(*adapter, 0xB0, 0, 2, 4).status, TransferStatus::Ok);
  ASSERT_EQ(test::VendorIn(*adapter, 0x80, 128, 1, 128).status, TransferStatus::Ok);
  const TimingRecordBytes record = EncodeTimingRecord(MakeTimingRecord(modes::M1920x1080at60()));
  ASSERT_EQ(test::VendorOut(*adapter, 0x12, 0, 0, {record.begin(), record.end()}).status,
            TransferStatus::Ok);
  ASSERT_EQ(test::VendorIn(*adapter, 0x55, 0, 0, 4).status, TransferStatus::Stall);
  ASSERT_EQ(adapter->BulkOut(0x02, test::MemoryWrite(0x100, test::Pattern(100, 1), 1)).status,
            TransferStatus::Ok);
  std::vector<uint8_t> report(64);
  ASSERT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Ok);
  adapter->StopCapture();

  const std::string setups =
      file.Tshark("-Y 'usb.transfer_type == 2 && usb.urb_type == 83' -T fields -E separator=, "
                  "-e usb.bmRequestType -e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wIndex "
                  "-e usb.setup.wLength");
  // GET_DESCRIPTOR appears with its descriptor fields rather than wValue.
  const std::vector<std::string> lines = Lines(setups);
  ASSERT_EQ(lines.size(), 5u) << setups;
  EXPECT_EQ(lines[1], "0xc0,176,0x0000,2,4") << setups;
  EXPECT_EQ(lines[2], "0xc0,128,0x0080,1,128") << setups;
  EXPECT_EQ(lines[3], "0x40,18,0x0000,0,32") << setups;
  EXPECT_EQ(lines[4], "0xc0,85,0x0000,0,4") << setups;

  // Every request has a submission and a completion; status and lengths as they happened.
  const std::string all =
      file.Tshark("-T fields -E separator=, -e usb.urb_type -e usb.transfer_type -e usb.endpoint_address "
                  "-e usb.urb_status -e usb.data_len");
  const std::vector<std::string> packets = Lines(all);
  ASSERT_EQ(packets.size(), 14u) << all;
  EXPECT_EQ(packets[9], "'C',0x02,0x80,-32,0") << "the unknown request stalled\n" << all;
  EXPECT_EQ(packets[10], "'S',0x03,0x02,-115,180") << all;
  EXPECT_EQ(packets[13], "'C',0x01,0x83,0,64") << all;
}

// A read that finds no report waits at the device; usbmon shows it open from its submission to its
// completion, one URB however often the bus asks for it, and a read the host withdraws or the
// device's departure ends still gets its completion.
TEST(Capture, AStatusReadIsOpenFromItsSubmissionUntilItEnds) {
  if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  const CaptureFile file("nivra-status-read");
  auto adapter = CapturingAdapter(file);
  ASSERT_NE(adapter, nullptr);

  std::vector<uint8_t> report(64);
  ASSERT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Pending);
  ASSERT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Pending) << "asked again";
  ASSERT_EQ(adapter->BulkOut(0x02, test::MemoryWrite(0x100, test::Pattern(16, 1), 5)).status,
            TransferStatus::Ok);
  ASSERT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Ok) << "the acknowledgement";
  ASSERT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Pending);
  adapter->CancelInterruptIn(0x83);
  adapter->CancelInterruptIn(0x83);  // nothing waits any more: no second completion
  ASSERT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Pending);
  adapter->Unplug();
  adapter->StopCapture();

  const std::string all =
      file.Tshark("-T fields -E separator=, -e usb.urb_id -e usb.urb_type -e usb.transfer_type "
                  "-e usb.endpoint_address -e usb.urb_status -e usb.data_len");
  const std::vector<std::string> packets = Lines(all);
  ASSERT_EQ(packets.size(), 8u) << all;
  // Each read's submission and completion share the URB id; ids differ between requests.
  auto id = [&](size_t i) { return packets[i].substr(0, packets[i].find(',')); };
  auto rest = [&](size_t i) { return packets[i].substr(packets[i].find(',') + 1); };
  const struct {
    size_t packet;
    size_t sameIdAs;
    const char* fields;
  } expected[] = {
      {0, 0, "'S',0x01,0x83,-115,0"},  // the first read, submitted before the command
      {1, 1, "'S',0x03,0x02,-115,96"},
      {2, 1, "'C',0x03,0x02,0,0"},
      {3, 0, "'C',0x01,0x83,0,64"},    // answered with the acknowledgement
      {4, 4, "'S',0x01,0x83,-115,0"},
      {5, 4, "'C',0x01,0x83,-2,0"},    // cancelled by the host: unlinked
      {6, 6, "'S',0x01,0x83,-115,0"},
      {7, 6, "'C',0x01,0x83,-108,0"},  // the device left the bus
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(all);
    EXPECT_EQ(rest(e.packet), e.fields) << "packet " << e.packet;
    EXPECT_EQ(id(e.packet), id(e.sameIdAs)) << "packet " << e.packet;
  }
  EXPECT_NE(id(0), id(4));
  EXPECT_NE(id(4), id(6));
}

}  // namespace
}  // namespace device

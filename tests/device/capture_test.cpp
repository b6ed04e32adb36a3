// The traffic capture: usbmon headers laid out as Linux writes them, and a capture of a short
// session that tshark opens and decodes.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device/capture.h"
#include "device_test_util.h"

namespace device {
namespace {

using test::Get16;
using test::Get32;
using test::Make;
using test::SetupBytes;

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

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(Capture, TsharkDecodesTheSetupOfEveryControlRequest) {
  if (RunCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) /
                                     ("nivra-device-capture-" + std::to_string(getpid()) + ".pcap");
  auto adapter = Make(profiles::DualOutputUsb3());
  std::string error;
  ASSERT_TRUE(adapter->StartCapture(path.string(), &error)) << error;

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

  const std::string file = path.string();
  const std::string setups =
      RunCommand("tshark -r '" + file +
          "' -Y 'usb.transfer_type == 2 && usb.urb_type == 83' -T fields -E separator=, "
          "-e usb.bmRequestType -e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wIndex "
          "-e usb.setup.wLength 2>/dev/null");
  // GET_DESCRIPTOR appears with its descriptor fields rather than wValue.
  const std::vector<std::string> lines = Lines(setups);
  ASSERT_EQ(lines.size(), 5u) << setups;
  EXPECT_EQ(lines[1], "0xc0,176,0x0000,2,4") << setups;
  EXPECT_EQ(lines[2], "0xc0,128,0x0080,1,128") << setups;
  EXPECT_EQ(lines[3], "0x40,18,0x0000,0,32") << setups;
  EXPECT_EQ(lines[4], "0xc0,85,0x0000,0,4") << setups;

  // Every request has a submission and a completion; status and lengths as they happened.
  const std::string all =
      RunCommand("tshark -r '" + file +
          "' -T fields -E separator=, -e usb.urb_type -e usb.transfer_type -e usb.endpoint_address "
          "-e usb.urb_status -e usb.data_len 2>/dev/null");
  const std::vector<std::string> packets = Lines(all);
  ASSERT_EQ(packets.size(), 14u) << all;
  EXPECT_EQ(packets[9], "'C',0x02,0x80,-32,0") << "the unknown request stalled\n" << all;
  EXPECT_EQ(packets[10], "'S',0x03,0x02,-115,180") << all;
  EXPECT_EQ(packets[13], "'C',0x01,0x83,0,64") << all;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace device

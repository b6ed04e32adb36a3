// The virtual bus's endpoint device over a virtual adapter, as the bus drives it: a status read
// the adapter leaves waiting, and what the capture records when the bus takes it back.
#include "usb/virtual/virtual_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/device/tshark.h"

namespace usb {
namespace {

using device::test::CaptureFile;
using device::test::Lines;

// The bus withdraws a read the device left waiting: cancelled by the host, its pipe aborted, or
// failed when the bus went. Once, with its completion status; after the device has left, the
// device has already ended the read itself.
TEST(VirtualEndpoint, AWithdrawnStatusReadGetsOneCompletionInTheCapture) {
  if (!device::test::TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  const struct {
    const char* name;
    USBD_STATUS withdrawn;
    bool deviceLeftFirst;
    const char* completion;
  } cases[] = {
      {"cancelled", USBD_STATUS_CANCELED, false, "'C',-2"},
      {"bus stopped", USBD_STATUS_DEVICE_GONE, false, "'C',-2"},
      {"device left", USBD_STATUS_DEVICE_GONE, true, "'C',-108"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureFile file("nivra-virtual-endpoint");
    auto adapter = device::test::CapturingAdapter(file);
    ASSERT_NE(adapter, nullptr);
    VirtualEndpoint endpoint(*adapter);
    std::vector<uint8_t> report(64);
    ASSERT_EQ(endpoint.InTransfer(0x83, report).status, USBD_STATUS_PENDING);
    if (c.deviceLeftFirst) adapter->Unplug();
    endpoint.InTransferWithdrawn(0x83, c.withdrawn);
    adapter->StopCapture();

    const std::string all =
        file.Tshark("-T fields -E separator=, -e usb.urb_id -e usb.urb_type -e usb.urb_status");
    const std::vector<std::string> packets = Lines(all);
    ASSERT_EQ(packets.size(), 2u) << all;
    const std::string id = packets[0].substr(0, packets[0].find(','));
    EXPECT_EQ(packets[0], id + ",'S',-115") << all;
    EXPECT_EQ(packets[1], id + "," + c.completion) << all;
  }
}

}  // namespace
}  // namespace usb

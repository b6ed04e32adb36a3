// The session the command-line program runs, as its capture shows it: a file that holds every USB
// transfer from the device's first request on, read back by tshark.
#include "tools/nivra/session.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/device/tshark.h"

namespace nivra {
namespace {

using device::test::CaptureFile;
using device::test::Lines;
using device::test::TsharkInstalled;

struct Packet {
  std::string id, type, transfer, endpoint, request, descriptorType;
};

std::vector<Packet> ReadCapture(const CaptureFile& file) {
  const std::string text =
      file.Tshark("-T fields -E separator=, -E occurrence=f -e usb.urb_id -e usb.urb_type -e usb.transfer_type "
                  "-e usb.endpoint_address -e usb.setup.bRequest -e usb.bDescriptorType");
  std::vector<Packet> packets;
  for (const std::string& line : Lines(text)) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    f.resize(6);
    packets.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return packets;
}

TEST(SessionCapture, StartsWithTheDeviceDescriptorRequestAndHoldsStartUp) {
  if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  const CaptureFile file("nivra-session");
  {
    Session session;
    SessionOptions options;
    options.width = 640;
    options.height = 480;
    options.capture = file.Path();
    ASSERT_TRUE(session.Start(options)) << session.Error();
    session.Stop();
  }
  const std::vector<Packet> packets = ReadCapture(file);
  ASSERT_FALSE(packets.empty());
  const Packet& first = packets.front();
  EXPECT_EQ(first.type, "'S'");
  EXPECT_EQ(first.transfer, "0x02") << "control";
  EXPECT_EQ(first.request, "6") << "GET_DESCRIPTOR";
  EXPECT_EQ(first.descriptorType, "0x01") << "of the device";

  // Start-up comes before the first command: the configuration and the device queries.
  const auto firstCommand = std::find_if(packets.begin(), packets.end(),
                                         [](const Packet& p) { return p.type == "'S'" && p.transfer == "0x03"; });
  ASSERT_NE(firstCommand, packets.end());
  for (const char* request : {"9", "176", "179", "136"}) {  // SET_CONFIGURATION, firmware, info block, memory
    EXPECT_TRUE(std::any_of(packets.begin(), firstCommand,
                            [&](const Packet& p) { return p.type == "'S'" && p.request == request; }))
        << "request " << request;
  }

  // The status reader's first read is outstanding while the first command goes out, and the
  // acknowledgement completes that same read.
  const auto firstRead = std::find_if(packets.begin(), packets.end(),
                                      [](const Packet& p) { return p.endpoint == "0x83"; });
  ASSERT_LT(firstRead, firstCommand);
  EXPECT_EQ(firstRead->type, "'S'");
  const auto answered = std::find_if(firstRead + 1, packets.end(),
                                     [](const Packet& p) { return p.endpoint == "0x83"; });
  ASSERT_NE(answered, packets.end());
  EXPECT_GT(answered, firstCommand);
  EXPECT_EQ(answered->type, "'C'");
  EXPECT_EQ(answered->id, firstRead->id);

  // No status read completes that was not submitted, and none completes twice.
  std::map<std::string, int> open;
  for (const Packet& p : packets) {
    if (p.endpoint != "0x83") continue;
    if (p.type == "'S'") {
      EXPECT_EQ(open[p.id]++, 0) << "read " << p.id << " submitted twice";
    } else {
      EXPECT_EQ(open[p.id]--, 1) << "read " << p.id << " completed without being open";
    }
  }
  // And every read ends in the capture, the one the driver cancels at shutdown included.
  for (const auto& [id, count] : open) EXPECT_EQ(count, 0) << "read " << id << " never completed";
}

}  // namespace
}  // namespace nivra

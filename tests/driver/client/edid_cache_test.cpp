// The EDID cache over the whole driver: at most one device read per 2 seconds, what a failed or
// corrupt read leaves, and the parse that follows the mode list when it is rebuilt.
#include "driver/client/edid_cache.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstring>
#include <vector>

#include "device/adapter.h"
#include "device/edid.h"
#include "driver/client/control_codes.h"
#include "driver/client/mode_list.h"
#include "driver/link/vendor_requests.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

// Fixture for EDID cache tests. The clock is held right after the start, so time moves only by
// each test's Advance calls and the two-second window can be hit exactly.
class EdidCacheTest : public DriverChainTest {
 protected:
  // Output 0 with `monitor`, output 1 without one: "EDIDHeader" holds output 0's last read.
  void Start(const device::MonitorProfile& monitor) {
    ChainOptions options;
    options.profile.outputs[0].monitor = monitor;
    options.profile.outputs[1].monitor.reset();
    ASSERT_TRUE(StartChain(options));
    HoldClock();
  }
  HeadContext& head0() { return adapter().heads[0]; }
  // The start itself reads the EDID, so tests take this count as a baseline and compare later
  // counts against it.
  uint64_t EdidReads() { return device().RequestCount(vendor_request::kReadEdid); }
  std::string Name() {
    // strnlen bounds the copy by the array size, so a name that fills every byte with no
    // terminator still gives a finite string.
    kernel::MutexGuard guard(head0().edidMutex);
    return std::string(head0().monitorName, strnlen(head0().monitorName, sizeof head0().monitorName));
  }
  // The first 128 cached bytes, as the display side reads them.
  std::vector<uint8_t> CachedBlock() {
    kernel::FileObject* channel = Open("\\DISP00");
    EXPECT_NE(channel, nullptr);
    std::vector<uint8_t> buffer;
    EXPECT_EQ(Control(channel, IOCTL_UD_GET_EDID_BLOCK, buffer, 128), STATUS_SUCCESS);
    EXPECT_EQ(Close(channel), STATUS_SUCCESS);
    return buffer;
  }

};

TEST_F(EdidCacheTest, ReadsTheDeviceAtMostOnceInTwoSeconds) {
  Start(device::monitors::Desktop1080p());
  const std::vector<uint8_t>& edid = device::monitors::Desktop1080p().edid;
  // Three seconds puts the start's read outside the two-second window, so the next refresh has to
  // ask the device.
  Advance(kernel::Duration::Seconds(3));  // the start's read is old now
  const uint64_t reads = EdidReads();
  std::vector<uint8_t> buffer(512, 0xEE);
  uint32_t length = uint32_t(buffer.size());
  ASSERT_TRUE(RefreshEdid(head0(), buffer.data(), &length, 0, true));
  EXPECT_EQ(EdidReads(), reads + 1);
  ASSERT_EQ(length, edid.size());
  EXPECT_TRUE(std::equal(edid.begin(), edid.end(), buffer.begin()));
  // The buffer was filled with 0xEE, so a 0 right after the EDID's last byte shows that the
  // refresh zero-fills the rest of the caller's buffer.
  EXPECT_EQ(buffer[edid.size()], 0) << "the caller's buffer is cleared past the EDID";

  // This is 1.5 s after the last device read, still inside the two-second window.
  Advance(kernel::Duration::Milliseconds(1500));
  length = 64;  // a smaller buffer gets what fits
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  ASSERT_TRUE(RefreshEdid(head0(), buffer.data(), &length, 0, true));
  EXPECT_EQ(EdidReads(), reads + 1) << "1.5 s later the cache answers";
  EXPECT_EQ(length, 64u);
  EXPECT_TRUE(std::equal(edid.begin(), edid.begin() + 64, buffer.begin()));
  EXPECT_EQ(buffer[64], 0xEE) << "nothing is written past the caller's capacity";

  // The last device read is now 1500 + 600 = 2100 ms old, past two seconds, so even a refresh with
  // no buffer reads the device.
  Advance(kernel::Duration::Milliseconds(600));
  ASSERT_TRUE(RefreshEdid(head0(), nullptr, nullptr, 0, false));
  EXPECT_EQ(EdidReads(), reads + 2) << "after 2 s the device is asked again";
}

TEST_F(EdidCacheTest, AFailedReadAnswersFalseForTwoSecondsWithoutAskingAgain) {
  Start(device::monitors::Desktop1080p());
  Advance(kernel::Duration::Seconds(3));
  // The Stall fault makes the device read fail. The fault is removed right after, and the baseline
  // count is taken after removal, so only later reads are counted.
  const int fault = device().AddFault(device::FaultRule::OnRequest(vendor_request::kReadEdid, device::FaultKind::Stall));
  std::vector<uint8_t> buffer(128, 0xEE);
  uint32_t length = 128;
  EXPECT_FALSE(RefreshEdid(head0(), buffer.data(), &length, 0, true));
  device().RemoveFault(fault);
  const uint64_t reads = EdidReads();
  EXPECT_EQ(Name(), "UnKnown Monitor");
  EXPECT_EQ(CachedBlock(), std::vector<uint8_t>(128, 0)) << "the cache holds no stale bytes";
  {
    kernel::MutexGuard guard(head0().edidMutex);
    EXPECT_EQ(head0().edidLength, 0u);
    for (const EdidTiming& timing : head0().edidTimings) EXPECT_EQ(timing.used, 0) << "its timings are forgotten";
  }

  // One second after the failed read, still inside the window: the refresh fails again from the
  // empty cache, reports length 0 and does not read.
  Advance(kernel::Duration::Seconds(1));
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  length = 128;
  EXPECT_FALSE(RefreshEdid(head0(), buffer.data(), &length, 0, true)) << "nothing valid is cached";
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing is copied";
  EXPECT_EQ(EdidReads(), reads);

  // 1000 + 1100 = 2100 ms after the failed read, so the device is asked again, and this time the
  // read succeeds.
  Advance(kernel::Duration::Milliseconds(1100));
  length = 128;
  EXPECT_TRUE(RefreshEdid(head0(), buffer.data(), &length, 0, true));
  EXPECT_EQ(EdidReads(), reads + 1);
  EXPECT_EQ(Name(), "FHD Desk 24");
}

// The start still reads the EDID and stores its first 128 bytes under "EDIDHeader", but a bad
// checksum leaves the default name and makes the refresh answer false.
TEST_F(EdidCacheTest, AWrongChecksumIsRecordedAsReadAndNamesNoMonitor) {
  Start(device::monitors::BadChecksum());
  const std::vector<uint8_t>& edid = device::monitors::BadChecksum().edid;
  EXPECT_EQ(Name(), "UnKnown Monitor");
  const auto recorded = DeviceValue("EDIDHeader");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(*recorded, std::vector<uint8_t>(edid.begin(), edid.begin() + 128));
  EXPECT_FALSE(RefreshEdid(head0(), nullptr, nullptr, 0, true));
}

TEST_F(EdidCacheTest, ARebuiltListIsMarkedAgainFromTheCachedEdid) {
  Start(device::monitors::Desktop1080p());
  // The output offers 2560 x 1440, the monitor does not: only the parse clears the mark.
  auto offered1440 = [&] {
    kernel::MutexGuard guard(head0().edidMutex);
    for (uint32_t i = 0; i < head0().modeCount; ++i) {
      const ModeRecord& m = head0().modeTable[i];
      if (m.width == 2560 && m.height == 1440 && m.refresh == 60) return m.supported != 0;
    }
    return false;
  };
  Advance(kernel::Duration::Seconds(3));
  // This read is fresh after three seconds, and its parse leaves 1440 unmarked because the monitor
  // does not declare it.
  ASSERT_TRUE(RefreshEdid(head0(), nullptr, nullptr, 0, true));
  ASSERT_FALSE(offered1440());
  const uint64_t reads = EdidReads();
  {
    kernel::MutexGuard guard(head0().edidMutex);
    // Rebuilding the list with edidMutex held resets every mode's mark, including 1440's.
    ASSERT_EQ(BuildModeList(head0()), STATUS_SUCCESS);
  }
  EXPECT_TRUE(offered1440()) << "a rebuilt list knows nothing of the monitor";
  // This refresh comes within two seconds of the last read, so it answers from the cache, yet it
  // still parses the cached EDID into the rebuilt list.
  ASSERT_TRUE(RefreshEdid(head0(), nullptr, nullptr, 0, true));
  EXPECT_FALSE(offered1440()) << "the cached EDID is parsed into the new list";
  EXPECT_EQ(EdidReads(), reads) << "without reading the device";
}

}  // namespace
}  // namespace driver::test

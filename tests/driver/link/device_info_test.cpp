// Tests of the start-up device queries against the virtual adapter: the full path of an
// information-block device and the older path, the decoding of the capability word and output
// words, the "DetectMonitor" override, and the failures that add ErrorCode bit 0x20000000.
#include "driver/link/device_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "device/profile.h"
#include "driver/core/registry_access.h"
#include "driver/link/error_code.h"
#include "driver/link/memory_map.h"
#include "driver/link/vendor_requests.h"
#include "tests/driver/link/link_fixture.h"

namespace driver::test {
namespace {

using device::FaultKind;
using device::FaultRule;

// Expectations use this alias for the block's own ErrorCode bit. A refused block request adds the
// wrapper and control bits beside it, and a failed version read adds the wrapper bit without it.
constexpr uint32_t kInfoBlockBit = error_bits::kInfoBlock;

// Builds the block the virtual adapter serves: magic at offset 0, the capability word at 84, the
// output words at 88 and 92, the quality byte at 100 and the throughput limit at 101. The defaults
// give quality 0 and limit 0, and the driver does not take a quality of 0.
std::vector<uint8_t> Block(uint32_t capabilities, uint32_t word0, uint32_t word1, uint8_t quality = 0,
                           uint8_t limit = 0, const char* magic = "DISP") {
  std::vector<uint8_t> block(112);
  std::memcpy(block.data(), magic, 4);
  auto put32 = [&](size_t at, uint32_t v) {
    // Stores little-endian, so byte i holds bits 8i to 8i+7; for example, 0x00000C02 lands as 02
    // 0C 00 00.
    for (int i = 0; i < 4; ++i) block[at + i] = uint8_t(v >> (8 * i));
  };
  put32(84, capabilities);
  put32(88, word0);
  put32(92, word1);
  block[100] = quality;
  block[101] = limit;
  // Bytes the driver does not interpret carry noise that must not matter.
  for (size_t at : {4, 50, 83, 96, 99, 102, 111}) block[at] = 0xA5;
  return block;
}

// Keeps everything else of the dual-output USB 3 profile and only swaps the served block. bcdUsb
// selects which capability bits the driver reads as the transport (see the capability cases).
device::AdapterProfile WithBlock(std::vector<uint8_t> block, uint16_t bcdUsb = 0x0320) {
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  profile.bcdUsb = bcdUsb;
  profile.infoBlockOverride = std::move(block);
  return profile;
}

// A value of the wrong size records a failure and yields 0 instead of indexing past the vector.
uint32_t Le32(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(bytes.size(), 4u);
  if (bytes.size() != 4) return 0;
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

class DeviceInfoTest : public LinkTest {
 protected:
  // Starts the adapter with the heads as a start procedure leaves them before the block is read.
  void StartWith(const device::AdapterProfile& profile) {
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    // Every head starts at kDefaultQuality, so a case whose quality byte is missing or out of
    // range expects that value to survive the read.
    for (HeadContext& head : adapter->heads) head.quality = kDefaultQuality;
  }
  std::optional<uint32_t> Published(const char* name) {
    // Returns nothing when the driver did not publish the value, so comparing it with a plain
    // number fails in that case.
    const auto value = DeviceValue(name);
    if (!value) return std::nullopt;
    return Le32(*value);
  }
};

TEST_F(DeviceInfoTest, InformationBlockDeviceIsAskedInOrderAndSetsItsDefaults) {
  const device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  ASSERT_NO_FATAL_FAILURE(StartWith(profile));
  ASSERT_TRUE(ReadImageVersion(*adapter));
  ASSERT_EQ(QueryInfoBlockDevice(*adapter), STATUS_SUCCESS);
  // The start loads the settings in between; the memory map follows them.
  ASSERT_EQ(ReadMemorySizeAndMap(*adapter), STATUS_SUCCESS);

  // FirmwareInfo items 2, 0 and 4, the block, the memory size.
  std::vector<std::pair<uint8_t, uint16_t>> asked;
  // Only the request code and wIndex are kept, which is enough to tell the three FirmwareInfo
  // items apart.
  for (const auto& record : VendorControls()) asked.emplace_back(record.setup.bRequest, record.setup.wIndex);
  const std::vector<std::pair<uint8_t, uint16_t>> expected = {
      {vendor_request::kFirmwareInfo, 2}, {vendor_request::kFirmwareInfo, 0}, {vendor_request::kFirmwareInfo, 4},
      {vendor_request::kDeviceInfo, 0},   {vendor_request::kMemorySize, 0}};
  EXPECT_EQ(asked, expected);

  EXPECT_EQ(adapter->imageVer, profile.imageVer);
  EXPECT_EQ(adapter->chipVer, profile.chipVer);
  EXPECT_EQ(adapter->vendorVer, profile.vendorVer);
  EXPECT_EQ(Published("ImageVer"), profile.imageVer);
  EXPECT_EQ(Published("ChipVer"), profile.chipVer);
  EXPECT_EQ(Published("VendorVer"), profile.vendorVer);
  // The raw capability word is both kept and published unchanged as DispFunc.
  EXPECT_EQ(adapter->dispFunc, profile.capabilities);
  EXPECT_EQ(Published("DispFunc"), profile.capabilities);

  for (int i = 0; i < 2; ++i) {
    const HeadContext& head = adapter->heads[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(head.present, 1);
    EXPECT_EQ(head.outputType, profile.outputs[i].typeNibble);
    // outputInfo holds the timing count taken from the output word, which must match the number of
    // timings the profile lists.
    EXPECT_EQ(head.outputInfo, profile.outputs[i].timings.size());
    EXPECT_EQ(head.hotplugFlag, 1);
    EXPECT_EQ(head.quality, profile.jpegQuality);
  }
  EXPECT_EQ(adapter->transferMode, 0);
  EXPECT_EQ(adapter->deviceMemorySize, profile.memoryMiB * kMebibyte);
  // The ring ends 2048 bytes below the top of device memory; for 64 MiB that is 67108864 - 2048 =
  // 67106816.
  EXPECT_EQ(adapter->deviceMemory.ringEnd, profile.memoryMiB * kMebibyte - 2048);
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
}

TEST_F(DeviceInfoTest, ClassicDeviceGetsOnlyItsMemorySizeAsked) {
  const device::AdapterProfile profile = device::profiles::ClassicUsb2();
  ASSERT_NO_FATAL_FAILURE(StartWith(profile));
  // A false result means the older path: no block is read, yet the profile's version is still
  // published.
  EXPECT_FALSE(ReadImageVersion(*adapter));
  EXPECT_EQ(Published("ImageVer"), profile.imageVer);
  ASSERT_EQ(ReadMemorySizeAndMap(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(adapter->deviceMemorySize, 64 * kMebibyte);
  // With 64 MiB the ring starts at 54 MiB, 10 MiB below the top.
  EXPECT_EQ(adapter->deviceMemory.ringStart, 54 * kMebibyte);
  for (const auto& record : VendorControls()) {
    EXPECT_NE(record.setup.bRequest, vendor_request::kDeviceInfo) << "classic firmware has no block";
  }
}

TEST_F(DeviceInfoTest, ImageVersionChoosesThePath) {
  struct Case {
    uint32_t imageVer;
    bool fail;
    bool infoBlock;
    uint32_t published;
  };
  // 255 is the last version on the older path and 256 the first with a block. A stalled
  // FirmwareInfo request gives false, and both imageVer and the published value are 0.
  for (const Case& c : {Case{255, false, false, 255}, Case{256, false, true, 256}, Case{0x0210, true, false, 0}}) {
    SCOPED_TRACE(c.imageVer);
    device::AdapterProfile profile = device::profiles::DualOutputUsb3();
    profile.imageVer = c.imageVer;
    ASSERT_NO_FATAL_FAILURE(StartWith(profile));
    if (c.fail) device->AddFault(FaultRule::OnRequest(vendor_request::kFirmwareInfo, FaultKind::Stall));
    EXPECT_EQ(ReadImageVersion(*adapter), c.infoBlock);
    EXPECT_EQ(adapter->imageVer, c.published);
    EXPECT_EQ(Published("ImageVer"), c.published);
    // Releases device, driver and bus so the next case starts afresh; the null checks skip the
    // parts already gone when the fixture calls it again.
    TearDown();
  }
}

TEST_F(DeviceInfoTest, CapabilityWordSetsTransportRotationModelAndSwitches) {
  struct Case {
    const char* name;
    uint32_t capabilities;
    uint16_t bcdUsb;
    int8_t transport;
    uint8_t rotation, flip, rawIdle, bit3;
    uint32_t model;
  };
  // The transport is bits 14-15 on USB 3 and bits 12-13 below 0x0300, and a value of 3 becomes 0.
  // For example, 0xB000 gives 2 on USB 3 but 3, hence 0, on USB 2. Rotation is bits 4-5, flip bit
  // 6, raw idle bit 7, bit 3 turns tracking off, and the model is bits 8-11.
  const Case cases[] = {
      {"USB 3 takes bits 14-15", 0x1000 | 0x2000 | 0x8000, 0x0300, 2, 0, 0, 0, 0, 0},
      {"USB 2 takes bits 12-13; 3 becomes 0", 0x1000 | 0x2000 | 0x8000, 0x0200, 0, 0, 0, 0, 0, 0},
      {"USB 2 YUV", 0x1000, 0x0210, 1, 0, 0, 0, 0, 0},
      {"USB 3 transport 3 becomes 0", 0xC000, 0x0320, 0, 0, 0, 0, 0, 0},
      {"rotation, flip, raw idle, no tracking, model 3", 0x30 | 0x40 | 0x80 | 0x08 | 0x300, 0x0320, 0, 3, 1, 1, 1, 3},
      {"rotation 1, model 15", 0x10 | 0xF00, 0x0320, 0, 1, 0, 0, 0, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Words 0x2 and 0x8 make both outputs present, and capability bits 0-1, which set hotplug, are
    // clear in every case.
    ASSERT_NO_FATAL_FAILURE(StartWith(WithBlock(Block(c.capabilities, 0x2, 0x8), c.bcdUsb)));
    adapter->transferMode = 1;  // the block's value replaces whatever was there
    ASSERT_EQ(ReadDeviceInfo(*adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->dispFunc, c.capabilities);
    EXPECT_EQ(adapter->transferMode, c.transport);
    EXPECT_EQ(adapter->panelRotation, c.rotation);
    EXPECT_EQ(adapter->flipMode, c.flip);
    EXPECT_EQ(adapter->idleRawRefresh, c.rawIdle);
    EXPECT_EQ(adapter->dispFuncBit3, c.bit3);
    EXPECT_EQ(InFlightTrackingOff(*adapter), c.bit3 == 1);
    EXPECT_EQ(adapter->driverModel, c.model);
    EXPECT_EQ(adapter->heads[0].hotplugFlag, 0) << "no detection bits in these words";
    TearDown();
  }
}

TEST_F(DeviceInfoTest, FlipModeIsOnlyEverTurnedOn) {
  // The flip bit is clear in this block, so a flip mode already set must stay set.
  ASSERT_NO_FATAL_FAILURE(StartWith(WithBlock(Block(0, 0x2, 0))));
  adapter->flipMode = 1;
  ASSERT_EQ(ReadDeviceInfo(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(adapter->flipMode, 1);
}

TEST_F(DeviceInfoTest, OutputWordsQualityAndThroughputLimit) {
  struct Case {
    const char* name;
    uint32_t capabilities, word0, word1;
    uint8_t qualityByte, limit;
    uint8_t present0, type0, present1, type1;
    uint32_t timings0, timings1;
    uint8_t hotplug0, hotplug1;
    uint8_t quality;
  };
  // In an output word, the low nibble is the type, and a zero type means no output. Bits 8-15 give
  // the timing count of a present output; other bits are ignored. Capability bit i sets head i's
  // hotplug flag only if that head has an output. A quality byte of 1 to 100 is taken, 0 or 101
  // leave the 80 the heads hold, and the limit byte is copied as is.
  const Case cases[] = {
      {"one output of type 2 with 12 timings", 0x3, 0x00000C02, 0, 0, 0, 1, 2, 0, 0, 12, 0, 1, 0, 80},
      {"output 1 only", 0x2, 0, 0x00000308, 100, 255, 0, 0, 1, 8, 0, 3, 0, 1, 100},
      {"quality 1 is taken", 0x0, 0x2, 0x8, 1, 7, 1, 2, 1, 8, 0, 0, 0, 0, 1},
      {"quality 101 is not", 0x1, 0x2, 0x8, 101, 0, 1, 2, 1, 8, 0, 0, 1, 0, 80},
      {"uninterpreted bits of a word are ignored", 0x0, 0xFFFF00F4, 0x0000FF00, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWith(WithBlock(Block(c.capabilities, c.word0, c.word1, c.qualityByte, c.limit))));
    ASSERT_EQ(ReadDeviceInfo(*adapter), STATUS_SUCCESS);
    const HeadContext& h0 = adapter->heads[0];
    const HeadContext& h1 = adapter->heads[1];
    EXPECT_EQ(h0.present, c.present0);
    EXPECT_EQ(h0.outputType, c.type0);
    EXPECT_EQ(h0.outputInfo, c.timings0);
    EXPECT_EQ(h1.present, c.present1);
    EXPECT_EQ(h1.outputType, c.type1);
    EXPECT_EQ(h1.outputInfo, c.timings1);
    EXPECT_EQ(h0.hotplugFlag, c.hotplug0);
    EXPECT_EQ(h1.hotplugFlag, c.hotplug1);
    EXPECT_EQ(h0.quality, c.quality);
    EXPECT_EQ(h1.quality, c.quality);
    EXPECT_EQ(adapter->throughputLimit, c.limit);
    TearDown();
  }
}

TEST_F(DeviceInfoTest, DetectMonitorSettingReplacesTheBlocksSwitch) {
  struct Case {
    const char* name;
    uint32_t capabilities;
    std::vector<uint8_t> setting;  // empty: absent
    uint8_t expected;
  };
  // Only a one-byte setting overrides, and it applies to both heads. An absent or four-byte value
  // leaves capability bits 0-1 to decide.
  const Case cases[] = {
      {"absent: the block decides", 0x3, {}, 1},
      {"one byte 0 switches detection off", 0x3, {0}, 0},
      {"one byte 1 switches it on", 0x0, {1}, 1},
      {"a four-byte value is not a byte: the block decides", 0x3, {0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWith(WithBlock(Block(c.capabilities, 0x2, 0x8))));
    if (!c.setting.empty()) {
      ASSERT_EQ(WriteParameter(driver, kDetectMonitorValue, uint32_t(c.setting.size()), c.setting.data()),
                STATUS_SUCCESS);
    }
    ASSERT_EQ(ReadDeviceInfo(*adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->heads[0].hotplugFlag, c.expected);
    EXPECT_EQ(adapter->heads[1].hotplugFlag, c.expected);
    TearDown();
  }
}

TEST_F(DeviceInfoTest, UnusableBlockFailsTheStartWithTheInformationBlockBit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    bool stall;
  };
  std::vector<uint8_t> shortBlock = Block(0x3, 0x2, 0x8);
  shortBlock.resize(84);  // magic included, capability word and output words missing
  // Words 0 and 0xF0 both have a zero low nibble, so no head is present and the block is rejected.
  const Case cases[] = {
      {"wrong magic", Block(0x3, 0x2, 0x8, 80, 0, "DISQ"), false},
      {"no output", Block(0x3, 0x0, 0xF0), false},
      {"only 84 bytes", shortBlock, false},
      {"request refused", Block(0x3, 0x2, 0x8), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWith(WithBlock(c.block)));
    if (c.stall) device->AddFault(FaultRule::OnRequest(vendor_request::kDeviceInfo, FaultKind::Stall));
    // A block that reaches only 84 bytes fails, while the short-block test shows 96 bytes, which
    // covers both output words, is enough.
    EXPECT_EQ(QueryInfoBlockDevice(*adapter), STATUS_UNSUCCESSFUL);
    // A refused request also carries the wrapper's bit; a block that came, however short, only
    // the block's own.
    const uint32_t expected = c.stall ? kInfoBlockBit | error_bits::kRequestWrapper | error_bits::kControlFailed
                                      : kInfoBlockBit;
    EXPECT_EQ(CurrentErrorCode(*adapter), expected);
    EXPECT_EQ(PublishedErrorCode(), CurrentErrorCode(*adapter));
    // A bad block stops the query before the memory size is read, so it stays 0.
    EXPECT_EQ(adapter->deviceMemorySize, 0u) << "the memory size is not asked after a bad block";
    EXPECT_FALSE(adapter->heads[0].present && adapter->heads[1].present);
    TearDown();
  }
}

TEST_F(DeviceInfoTest, ShortBlockIsDecodedAsFarAsItCameWithTheRestZero) {
  struct Case {
    const char* name;
    size_t length;
    uint8_t quality;  // what the heads keep
    uint8_t limit;
  };
  // Fields beyond the received length read as zero. At 101 bytes the quality byte at offset 100 is
  // there but the limit at 101 is not, giving 60 and 0. At 96 bytes the quality is 0, which is not
  // taken, so the default stays.
  const Case cases[] = {
      {"the whole block", 112, 60, 9},
      {"up to the throughput limit", 102, 60, 9},
      {"up to the quality byte", 101, 60, 0},
      {"output words only", 96, kDefaultQuality, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block = Block(0x3, 0x2, 0x8, 60, 9);
    block.resize(c.length);
    ASSERT_NO_FATAL_FAILURE(StartWith(WithBlock(block)));
    EXPECT_EQ(QueryInfoBlockDevice(*adapter), STATUS_SUCCESS);
    EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
    EXPECT_TRUE(adapter->heads[0].present && adapter->heads[1].present);
    EXPECT_EQ(adapter->heads[0].quality, c.quality);
    EXPECT_EQ(adapter->throughputLimit, c.limit);
    TearDown();
  }
}

TEST_F(DeviceInfoTest, FailedVersionReadOrSmallMemoryFailsWithoutTheBlockBit) {
  {
    SCOPED_TRACE("ChipVer refused");
    ASSERT_NO_FATAL_FAILURE(StartWith(device::profiles::DualOutputUsb3()));
    // Stalling every FirmwareInfo request fails the first version read, so chipVer keeps its
    // preset and ChipVer is never written.
    device->AddFault(FaultRule::OnRequest(vendor_request::kFirmwareInfo, FaultKind::Stall));
    EXPECT_EQ(QueryInfoBlockDevice(*adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->chipVer, kChipVerPreset);
    EXPECT_TRUE(CurrentErrorCode(*adapter) & error_bits::kRequestWrapper);
    EXPECT_FALSE(CurrentErrorCode(*adapter) & kInfoBlockBit);
    EXPECT_FALSE(DeviceValue("ChipVer").has_value());
    TearDown();
  }
  {
    SCOPED_TRACE("19 MiB");
    device::AdapterProfile profile = device::profiles::DualOutputUsb3();
    profile.memoryMiB = 19;
    ASSERT_NO_FATAL_FAILURE(StartWith(profile));
    EXPECT_EQ(QueryInfoBlockDevice(*adapter), STATUS_SUCCESS);
    // Below 20 MiB the memory map is refused without adding an ErrorCode bit, and the size stays
    // 0.
    EXPECT_EQ(ReadMemorySizeAndMap(*adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
    EXPECT_EQ(adapter->deviceMemorySize, 0u);
    TearDown();
  }
  {
    SCOPED_TRACE("20 MiB is enough");
    device::AdapterProfile profile = device::profiles::DualOutputUsb3();
    profile.memoryMiB = 20;
    ASSERT_NO_FATAL_FAILURE(StartWith(profile));
    EXPECT_EQ(QueryInfoBlockDevice(*adapter), STATUS_SUCCESS);
    EXPECT_EQ(ReadMemorySizeAndMap(*adapter), STATUS_SUCCESS);
    // No explicit TearDown here; the fixture's runs after the test.
    EXPECT_EQ(adapter->deviceMemorySize, 20 * kMebibyte);
  }
}

TEST_F(DeviceInfoTest, MonitorStatesAreAskedForPresentOutputsOnly) {
  // Word1 of 0 leaves output 1 absent, and its monitor is removed from the profile as well.
  device::AdapterProfile profile = WithBlock(Block(0x3, 0x2, 0));  // output 1 absent
  profile.outputs[1].monitor.reset();
  ASSERT_NO_FATAL_FAILURE(StartWith(profile));
  ASSERT_EQ(ReadDeviceInfo(*adapter), STATUS_SUCCESS);
  // Clearing the log leaves only the status requests that ReadMonitorStates sends.
  bus.Endpoint()->ClearLog();
  ReadMonitorStates(*adapter);
  EXPECT_EQ(adapter->heads[0].monitorConnected, 1);
  EXPECT_EQ(adapter->heads[1].monitorConnected, 0);
  const auto asked = VendorControls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].setup.bRequest, vendor_request::kMonitorStatus);
  // A single request for head 0 shows that head 1 is skipped because it has no output.
  EXPECT_EQ(asked[0].setup.wValue, 0);

  // The state is read again on each call, so unplugging shows up on the next read.
  ASSERT_TRUE(device->UnplugMonitor(0));
  ReadMonitorStates(*adapter);
  EXPECT_EQ(adapter->heads[0].monitorConnected, 0);
}

}  // namespace
}  // namespace driver::test

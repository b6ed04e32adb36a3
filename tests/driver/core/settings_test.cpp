// Start-up with settings: what an empty settings key leaves, each setting's accepted values and
// preset, the settings over what the information block said, and the per-device values each
// start resets for the display side.
#include "driver/core/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/client/cursor.h"
#include "kernel/registry.h"
#include "tests/driver/core/driver_fixture.h"

namespace driver::test {
namespace {

const std::string kSettingsKey = std::string(kDriverServicePath) + "\\Parameters";

struct Setting {
  const char* name;
  std::vector<uint8_t> bytes;
};

class SettingsTest : public DriverChainTest {
 protected:
  void TearDown() override {
    DriverChainTest::TearDown();
    // The registry outlives the test: the next start must not find these settings.
    kernel::RegistryHandle key{};
    if (!NT_SUCCESS(kernel::OpenKey(kSettingsKey, &key))) return;
    for (const std::string& name : stored_) (void)kernel::DeleteValueKey(key, name);
    (void)kernel::CloseKey(key);
  }

  void Store(const Setting& setting) {
    ASSERT_EQ(kernel::CreateKeyTree(kSettingsKey), STATUS_SUCCESS);
    kernel::RegistryHandle key{};
    ASSERT_EQ(kernel::CreateKey(kSettingsKey, &key), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SetValueKey(key, setting.name, kernel::REG_BINARY, setting.bytes.data(),
                                  uint32_t(setting.bytes.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(kernel::CloseKey(key), STATUS_SUCCESS);
    stored_.push_back(setting.name);
  }

  ::testing::AssertionResult StartWith(const device::AdapterProfile& profile, const std::vector<Setting>& settings) {
    for (const Setting& setting : settings) {
      Store(setting);
      if (HasFatalFailure()) return ::testing::AssertionFailure() << "storing " << setting.name;
    }
    ChainOptions options;
    options.profile = profile;
    return StartChain(options);
  }

  // A per-device value with its type.
  std::optional<kernel::RegistryValue> Published(std::string_view name) {
    char slot[8];
    std::snprintf(slot, sizeof slot, "%04X", adapter().deviceSlot);
    std::vector<kernel::RegistryValue> values;
    if (!NT_SUCCESS(kernel::EnumerateValues(kSettingsKey + "\\" + slot, &values))) return std::nullopt;
    for (const kernel::RegistryValue& value : values) {
      if (value.name == name) return value;
    }
    return std::nullopt;
  }

  uint32_t SlotsOf(int head) { return adapter().heads[head].cursorState->slotCount; }

  std::vector<std::string> stored_;
};

std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A device whose information block asks for raw 24-bit transfers on SuperSpeed.
device::AdapterProfile RawTransportDevice() {
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  profile.capabilities = (profile.capabilities & ~device::capability::TransportUsb3(3)) |
                         device::capability::TransportUsb3(2);
  return profile;
}

TEST_F(SettingsTest, AnEmptySettingsKeyLeavesTheDefaultsAndWritesTheSlotCountBack) {
  ASSERT_TRUE(StartWith(device::profiles::ClassicUsb2(), {}));
  const AdapterContext& a = adapter();
  EXPECT_EQ(a.numCursor, 10);
  EXPECT_EQ(a.sampling, 3);
  EXPECT_EQ(a.transferMode, 0);
  EXPECT_EQ(a.flipMode, 0);
  EXPECT_EQ(a.videoSource, 2);
  EXPECT_EQ(a.maxPartialUpdate, 2073600u);
  EXPECT_EQ(a.maxCursorTxSize, 512);
  EXPECT_EQ(a.maxControlInSize, 512);
  for (int h = 0; h < 2; ++h) {
    EXPECT_EQ(a.heads[h].quality, kDefaultQuality);
    EXPECT_EQ(a.heads[h].present, 1);
    EXPECT_EQ(SlotsOf(h), 5u);
  }
  const std::optional<kernel::RegistryValue> slots = Published("NumCursor");
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ(slots->data, std::vector<uint8_t>{10});
}

struct SettingCase {
  const char* name;
  bool infoBlock;  // the dual-output information-block adapter, else the classic one
  std::vector<Setting> settings;
  std::function<void(const AdapterContext&)> expect;
};
void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

class SettingCaseTest : public SettingsTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingCaseTest, EachSettingTakesWhatItAcceptsAndNothingElse) {
  const SettingCase& c = GetParam();
  const device::AdapterProfile profile =
      c.infoBlock ? device::profiles::DualOutputUsb3() : device::profiles::ClassicUsb2();
  ASSERT_TRUE(StartWith(profile, c.settings));
  c.expect(adapter());
}

void QualityIs(const AdapterContext& a, uint8_t quality) {
  EXPECT_EQ(a.heads[0].quality, quality);
  EXPECT_EQ(a.heads[1].quality, quality);
}

const SettingCase kSettingCases[] = {
    // The heads are created after the classic settings are read: the quality must still reach them.
    {"quality_1_classic", false, {{"ZynQuality", Le32(1)}}, [](const AdapterContext& a) { QualityIs(a, 1); }},
    {"quality_100_classic", false, {{"ZynQuality", Le32(100)}}, [](const AdapterContext& a) { QualityIs(a, 100); }},
    {"quality_0_ignored", false, {{"ZynQuality", Le32(0)}},
     [](const AdapterContext& a) { QualityIs(a, kDefaultQuality); }},
    {"quality_101_ignored", false, {{"ZynQuality", Le32(101)}},
     [](const AdapterContext& a) { QualityIs(a, kDefaultQuality); }},
    {"quality_over_the_block", true, {{"ZynQuality", Le32(42)}}, [](const AdapterContext& a) { QualityIs(a, 42); }},
    {"sampling_2_ignored", false, {{"ZynSample", {2}}}, [](const AdapterContext& a) { EXPECT_EQ(a.sampling, 3); }},
    {"sampling_1", false, {{"ZynSample", {1}}}, [](const AdapterContext& a) { EXPECT_EQ(a.sampling, 1); }},
    // Four bytes for a one-byte setting: read as its preset, 0, which is valid.
    {"sampling_wide_is_the_preset", false, {{"ZynSample", Le32(3)}},
     [](const AdapterContext& a) { EXPECT_EQ(a.sampling, 0); }},
    {"slots_0_keeps_10", false, {{"NumCursor", {0}}}, [](const AdapterContext& a) { EXPECT_EQ(a.numCursor, 10); }},
    {"slots_1_classic_gives_one_per_head", false, {{"NumCursor", {1}}},
     [](const AdapterContext& a) {
       EXPECT_EQ(a.numCursor, 1);
       EXPECT_EQ(a.heads[0].cursorState->slotCount, 1);
       EXPECT_EQ(a.heads[1].cursorState->slotCount, 1);
       EXPECT_EQ(a.heads[1].cursorState->firstSlotNumber, 5) << "head 1's slots start at 5 whatever the count";
     }},
    // Information-block heads are created before the settings are read.
    {"slots_4_info_block_keeps_five_per_head", true, {{"NumCursor", {4}}},
     [](const AdapterContext& a) {
       EXPECT_EQ(a.numCursor, 4);
       EXPECT_EQ(a.heads[0].cursorState->slotCount, 5);
     }},
    {"video_source_1", false, {{"VideoSource", {1}}},
     [](const AdapterContext& a) {
       EXPECT_EQ(a.heads[0].present, 1);
       EXPECT_EQ(a.heads[1].present, 0);
     }},
    {"video_source_3_ignored", false, {{"VideoSource", {3}}},
     [](const AdapterContext& a) {
       EXPECT_EQ(a.videoSource, 2);
       EXPECT_EQ(a.heads[1].present, 1);
     }},
    // The fields are 16 bits: a value whose low half is 0 would leave pieces of 0 bytes.
    {"cursor_pieces_low_half_zero_ignored", false, {{"MaxCursorTxSize", Le32(0x10000)}},
     [](const AdapterContext& a) { EXPECT_EQ(a.maxCursorTxSize, 512); }},
    {"cursor_pieces_256", false, {{"MaxCursorTxSize", Le32(256)}, {"MaxControlInSize", Le32(64)}},
     [](const AdapterContext& a) {
       EXPECT_EQ(a.maxCursorTxSize, 256);
       EXPECT_EQ(a.maxControlInSize, 64);
     }},
    {"direct_values", false,
     {{"FlipMode", {1}}, {"SinglePhase", {1}}, {"YV12", {1}}, {"FPSMode", {1}}, {"MaxPartialUpdate", Le32(5000)}},
     [](const AdapterContext& a) {
       EXPECT_EQ(a.flipMode, 1);
       EXPECT_EQ(a.singlePhase, 1);
       EXPECT_EQ(a.transferMode, 1);
       EXPECT_EQ(a.fpsMode, 1);
       EXPECT_EQ(a.maxPartialUpdate, 5000u);
     }},
    // A direct value wider than its field is not read at all.
    {"direct_value_too_wide", false, {{"FlipMode", Le32(1)}}, [](const AdapterContext& a) { EXPECT_EQ(a.flipMode, 0); }},
    {"frame_buffer_model_on_classic", false, {{"DriverModel", Le32(2)}},
     [](const AdapterContext& a) {
       EXPECT_EQ(a.heads[0].present, 0) << "the shadow buffer is shown on output 1";
       EXPECT_EQ(a.heads[1].present, 1);
       EXPECT_EQ(a.videoSource, 1);
       EXPECT_EQ(a.heads[1].threadRunning.load(), 1) << "output 1 shows the shadow buffer";
     }},
};

INSTANTIATE_TEST_SUITE_P(Settings, SettingCaseTest, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

// The block asks for raw 24-bit, which keeps no ring; the setting asks for JPEG, which needs one.
// The memory is laid out after the settings, in the format that is then used.
TEST_F(SettingsTest, TheMemoryIsLaidOutForTheTransferFormatTheSettingsChose) {
  ASSERT_TRUE(StartWith(RawTransportDevice(), {{"YV12", {0}}}));
  EXPECT_EQ(adapter().transferMode, 0);
  EXPECT_LT(adapter().deviceMemory.ringStart, adapter().deviceMemory.ringEnd) << "JPEG frames need the ring";
}

TEST_F(SettingsTest, WithoutASettingTheBlocksRawFormatKeepsNoRing) {
  ASSERT_TRUE(StartWith(RawTransportDevice(), {}));
  EXPECT_EQ(adapter().transferMode, 2);
  EXPECT_EQ(adapter().deviceMemory.ringStart, adapter().deviceMemory.ringEnd);
}

TEST_F(SettingsTest, AClassicDeviceWithTooLittleMemoryFailsItsStart) {
  device::AdapterProfile profile = device::profiles::ClassicUsb2();
  profile.memoryMiB = 16;
  EXPECT_FALSE(StartWith(profile, {}));
}

TEST_F(SettingsTest, EachStartResetsThePublishedValues) {
  ASSERT_TRUE(StartWith(device::profiles::DualOutputUsb3(), {}));
  struct Expected {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  const Expected expected[] = {
      {"AssocDispID", kernel::REG_BINARY, Le32(0x0000FFFF)},
      {"ExtDispObj", kernel::REG_BINARY, Le32(0)},
      {"MirDispObj", kernel::REG_BINARY, Le32(0)},
      {"SourceResHeight", kernel::REG_DWORD, Le32(0)},
      {"SourceResWidth", kernel::REG_DWORD, Le32(0)},
      {"HwResHeight", kernel::REG_DWORD, Le32(0)},
      {"HwResWidth", kernel::REG_DWORD, Le32(0)},
      {"Rotation", kernel::REG_DWORD, Le32(0)},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const std::optional<kernel::RegistryValue> value = Published(e.name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, e.type);
    EXPECT_EQ(value->data, e.data);
  }
  // Present whatever the monitors sent since: the EDID reads replace it, the error bits add to it.
  EXPECT_TRUE(Published("EDIDHeader").has_value());
  EXPECT_TRUE(Published("ErrorCode").has_value());
}

}  // namespace
}  // namespace driver::test

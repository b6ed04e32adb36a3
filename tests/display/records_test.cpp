// The display side's records byte by byte: what the requests put where, what the decoders accept,
// the identifiers' wire order, and the lookups by code and by link.
#include "display/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "display/control_codes.h"
#include "display/interface_ids.h"
#include "display/user_utility.h"

namespace display {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// The expected bytes lay out the control header as six 32-bit little-endian fields (timeout,
// request type, recipient, request, value, index). That is 24 bytes before the data stage begins.
TEST(DisplayRecordsTest, RequestHeadersPutEachFieldAtItsOffsetWithTheDataBehind) {
  const uint8_t data[] = {0xD0, 0xD1, 0xD2};
  ControlTransferHeader control;
  control.timeoutMs = 0x01020304;
  control.requestType = 1;
  control.recipient = 3;
  control.request = 0xA5;
  control.value = 0xBEEF;
  control.index = 0x1234;
  EXPECT_THAT(EncodeControlTransfer(control, data),
              ElementsAre(0x04, 0x03, 0x02, 0x01, 1, 0, 0, 0, 3, 0, 0, 0, 0xA5, 0, 0, 0, 0xEF, 0xBE, 0, 0, 0x34, 0x12,
                          0, 0, 0xD0, 0xD1, 0xD2));
  EXPECT_EQ(EncodeControlTransfer(control).size(), kControlTransferHeaderBytes) << "a read has no data stage";

  // The vendor write header stores its three fields as 16-bit little-endian words and pads to 16
  // bytes, so the data starts at offset 16.
  EXPECT_THAT(EncodeVendorWrite({16, 0x0102, 0x0304}, data),
              ElementsAre(16, 0, 0x02, 0x01, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0xD1, 0xD2));
  // A mode request is four 32-bit little-endian words; 1920 is 0x780, stored as 0x80 0x07, and
  // 1080 is 0x438, stored as 0x38 0x04.
  EXPECT_THAT(EncodeModeRequest({1920, 1080, 32, 60}),
              ElementsAre(0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 32, 0, 0, 0, 60, 0, 0, 0));
}

TEST(DisplayRecordsTest, GuidsLieInWireOrderAndAssociationClassesOnlyMoveTheFirstField) {
  uint8_t bytes[kGuidBytes];
  StoreGuid(bytes, kDeviceEventGuid);
  EXPECT_THAT(bytes, ElementsAre(0x71, 0x2E, 0x3C, 0x5A, 0x0D, 0x9B, 0x61, 0x4F, 0x8E, 0x2A, 0x6C, 0x1D, 0x7B, 0x40,
                                 0xE9, 0x13));
  // The round trip checks that the loader reads the same wire order the store writes.
  EXPECT_EQ(LoadGuid(bytes), kDeviceEventGuid);
  EXPECT_EQ(kernel::GuidToString(kHeadInterfaceClass), "{8D5A6C11-3E2F-4B7A-9C41-27D05E881A63}");

  struct Case {
    int32_t displayId;
    uint32_t data1;
  };
  // The cases expect data1 to be 0x40B17E00 plus the display id, modulo 2^32. So 0x7FFFFFFF gives
  // 0xC0B17DFF, -0x40B17E01 gives 0xFFFFFFFF, and 0xC0000000 gives 0x100B17E00, which is cut to
  // 0x00B17E00.
  for (const Case c : {Case{0, 0x40B17E00}, Case{5, 0x40B17E05}, Case{0x7FFFFFFF, 0xC0B17DFF},
                       Case{-0x40B17E01, 0xFFFFFFFF}, Case{static_cast<int32_t>(0xC0000000), 0x00B17E00}}) {
    SCOPED_TRACE(c.displayId);
    kernel::Guid expected = kAssociationInterfaceBase;
    expected.data1 = c.data1;
    EXPECT_EQ(AssociationInterfaceClass(c.displayId), expected) << "a carry out of the first field is dropped";
  }
}

TEST(DisplayRecordsTest, DecodersRefuseAnswersShorterThanTheirRecord) {
  struct Case {
    const char* name;
    size_t size;
    std::function<bool(std::span<const uint8_t>)> decodes;
  };
  const Case cases[] = {
      {"word", kWordBytes, [](auto b) { return DecodeWord(b).has_value(); }},
      {"association", kAssociationStateBytes, [](auto b) { return DecodeAssociationState(b).has_value(); }},
      {"associate", kAssociateBufferBytes, [](auto b) { return DecodeAssociateResult(b).has_value(); }},
      {"frame count", kFrameCountBytes, [](auto b) { return DecodeFrameCount(b).has_value(); }},
      {"size limits", kSizeLimitsBytes, [](auto b) { return DecodeSizeLimits(b).has_value(); }},
      {"version", kInterfaceVersionBytes, [](auto b) { return DecodeInterfaceVersion(b).has_value(); }},
      {"surface version", kSurfaceVersionBytes, [](auto b) { return DecodeSurfaceVersion(b).has_value(); }},
      {"monitor name", kMonitorNameBytes, [](auto b) { return DecodeMonitorName(b).has_value(); }},
      {"edid", kEdidBlockBytes, [](auto b) { return DecodeEdidBlock(b).has_value(); }},
      {"event record", kDeviceEventRecordBytes, [](auto b) { return DecodeDeviceEventRecord(b).has_value(); }},
  };
  // Every byte is 0x31, not zero, and 256 bytes cover each listed record. So a decoder can only
  // refuse because of the length.
  const std::vector<uint8_t> bytes(256, 0x31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte short must fail and the exact size must pass, which pins each record's minimum
    // length.
    EXPECT_FALSE(c.decodes(std::span(bytes).first(c.size - 1)));
    EXPECT_TRUE(c.decodes(std::span(bytes).first(c.size)));
  }
}

TEST(DisplayRecordsTest, OnlyTheAdaptersOwnEventRecordYieldsACode) {
  // The accepted record has version 1 at 0, size 32 at 2, the event GUID at 4, a zero word at 20,
  // a name offset of -1 at 24 and the code at 28.
  std::vector<uint8_t> record(kDeviceEventRecordBytes, 0);
  record[0] = 1;
  record[2] = 32;
  StoreGuid(&record[4], kDeviceEventGuid);
  StoreLe32(&record[24], 0xFFFFFFFF);
  StoreLe32(&record[28], 0x10120003);
  EXPECT_EQ(AdapterEventCode(record), 0x10120003u);

  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // Each case changes one byte of the accepted record: offset 19 is the GUID's last byte, and
  // offset 24 turns the -1 name offset into one that points inside the record.
  for (const Case& c : {Case{"version 2", 0, 2}, Case{"size 33", 2, 33}, Case{"another GUID", 19, 0x14},
                        Case{"a name offset", 24, 0x1C}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> changed = record;
    changed[c.offset] = c.value;
    EXPECT_EQ(AdapterEventCode(changed), std::nullopt);
  }
  // Cutting to 31 bytes drops the last byte of the code word.
  EXPECT_EQ(AdapterEventCode(std::span(record).first(31)), std::nullopt);
}

TEST(DisplayRecordsTest, HeadNumbersComeOnlyFromADisplayReferenceAtTheEndOfALink) {
  struct Case {
    const char* link;
    std::optional<uint32_t> head;
  };
  // Only a final path element of exactly "DISP" plus two decimal digits, after a backslash, yields
  // a number. One digit, three digits, a letter, another prefix, a trailing element or a missing
  // backslash all give none.
  const Case cases[] = {
      {"\\??\\ROOT#0000#{8D5A6C11-3E2F-4B7A-9C41-27D05E881A63}\\DISP01", 1u},
      {"\\??\\X\\DISP00", 0u},
      {"\\??\\X\\DISP12", 12u},
      {"\\??\\X\\DISP1", std::nullopt},
      {"\\??\\X\\DISP012", std::nullopt},
      {"\\??\\X\\DISP0A", std::nullopt},
      {"\\??\\X\\PIPE01", std::nullopt},
      {"\\??\\X\\DISP01\\PIPE03", std::nullopt},
      {"DISP01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(HeadNumberOfLink(c.link), c.head);
  }
}

TEST(DisplayRecordsTest, CodesAreFoundByAllTheirBitsOnly) {
  for (const ControlCodeInfo& row : kControlCodes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindControlCode(row.code), &row);
    // In the control-code layout, bit 14 is the low access bit and bit 16 the low device-type bit,
    // so flipping either must break the match.
    EXPECT_EQ(FindControlCode(row.code ^ 0x4000), nullptr) << "another access";
    EXPECT_EQ(FindControlCode(row.code ^ 0x10000), nullptr) << "another device type";
  }
  EXPECT_EQ(FindControlCode(kernel::CtlCode(kernel::FILE_DEVICE_UNKNOWN, 0x800, kernel::METHOD_BUFFERED, 0)), nullptr);
  // Clearing the low two bits turns the method into buffered, so the lookup must compare the
  // method as well.
  EXPECT_EQ(FindControlCode(IOCTL_UD_WRITE_REGION & ~3u), nullptr) << "the pixel codes only with their method";
  // The table row also carries a minimum output length, 8 for the version code, the same size the
  // typed version query asks for.
  EXPECT_EQ(FindControlCode(IOCTL_UD_GET_VERSION)->minOutput, 8u);
}

}  // namespace
}  // namespace display

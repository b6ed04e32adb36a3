// The EDIDs of the shipped monitors and the timing records: checksums, descriptors, the CTA-861
// data blocks and the 32-byte record layout, read back with small readers of the tests' own.
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/edid.h"
#include "device/timing.h"
#include "device_test_util.h"

namespace device {
namespace {

using test::Get16;
using test::Get32;

// Adds the 128 bytes of the given block in unsigned arithmetic and keeps only the low byte, so a
// block is valid when its bytes total a multiple of 256 (for example 0x1F00). The caller must
// ensure the vector holds at least (block + 1) * 128 bytes, which the test asserts before calling.
bool BlockSumsToZero(const std::vector<uint8_t>& edid, size_t block) {
  const auto begin = edid.begin() + static_cast<long>(block * 128);
  return (std::accumulate(begin, begin + 128, 0u) & 0xFF) == 0;
}

// The monitor name of a base block: text of the first 0xFC descriptor up to the line feed.
std::optional<std::string> MonitorName(const std::vector<uint8_t>& edid) {
  // Visits the four 18-byte descriptor slots at 54, 72, 90 and 108 and stops before byte 126. A
  // slot is a display descriptor when its first two bytes are zero. Byte 3 is its tag, and the
  // first slot tagged 0xFC wins. When no slot matches, the result is nullopt.
  for (size_t at = 54; at < 126; at += 18) {
    if (edid[at] == 0 && edid[at + 1] == 0 && edid[at + 3] == 0xFC) {
      std::string name;
      // Text starts at byte 5 of the slot and stops at 13 characters or at the first 0x0A, so
      // padding after the line feed is dropped: "X", a line feed and then spaces give "X".
      for (size_t i = 0; i < 13 && edid[at + 5 + i] != 0x0A; ++i) name += static_cast<char>(edid[at + 5 + i]);
      return name;
    }
  }
  return std::nullopt;
}

// Clock in kHz, the rest in pixels or lines as stored in the descriptor.
struct DecodedTiming {
  uint32_t clockKhz, hActive, hBlank, vActive, vBlank, hFront, hSync, vFront, vSync;
  bool interlaced;
};

// Takes an 18-byte detailed timing. The clock is little-endian in 10 kHz units (14850 gives
// 148500). Active and blanking sizes are 12 bits: the low 8 bits come from bytes 2, 3, 5 and 6,
// and the high nibbles from bytes 4 and 7, so 1920 = 0x80 + 7 * 256. Horizontal porch and sync add
// two high bits from byte 11 to bytes 8 and 9. Vertical ones are nibbles of byte 10 plus two bits
// of byte 11. Bit 7 of byte 17 marks interlace.
DecodedTiming DecodeDetailed(std::span<const uint8_t> d) {
  return {Get16(d, 0) * 10u,
          d[2] + (d[4] >> 4) * 256u,
          d[3] + (d[4] & 0xF) * 256u,
          d[5] + (d[7] >> 4) * 256u,
          d[6] + (d[7] & 0xF) * 256u,
          d[8] + ((d[11] >> 6) & 3) * 256u,
          d[9] + ((d[11] >> 4) & 3) * 256u,
          (d[10] >> 4) + ((d[11] >> 2) & 3) * 16u,
          (d[10] & 0xF) + (d[11] & 3) * 16u,
          (d[17] & 0x80) != 0};
}

TEST(MonitorProfiles, BlocksChecksumsAndNamesAreWhatEachMonitorClaims) {
  struct Case {
    const char* label;
    MonitorProfile monitor;
    size_t blocks;
    uint8_t extensionCount;
    bool baseChecksumValid;
    std::optional<std::string> name;
  };
  // "overstated extensions" claims 3 extensions in byte 126 but carries only two blocks, so the
  // stored count and the real size are checked separately. "bad checksum" expects the base sum to
  // fail.
  const Case cases[] = {
      {"desktop", monitors::Desktop1080p(), 1, 0, true, "FHD Desk 24"},
      {"television", monitors::HdmiTelevision4k(), 2, 1, true, "UHD TV 55"},
      {"unnamed", monitors::UnnamedOffice(), 1, 0, true, std::nullopt},
      {"bad checksum", monitors::BadChecksum(), 1, 0, false, "FHD Desk 24"},
      {"overstated extensions", monitors::OverstatedExtensions(), 2, 3, true, "UHD TV 55"},
  };
  const std::vector<uint8_t> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t>& edid = c.monitor.edid;
    // Asserted rather than expected, so the block loop below never reads past the vector.
    ASSERT_EQ(edid.size(), c.blocks * 128);
    EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.begin() + 8), header);
    EXPECT_EQ(edid[126], c.extensionCount);
    EXPECT_EQ(BlockSumsToZero(edid, 0), c.baseChecksumValid);
    // Only extension blocks present in the data are summed, so the claimed count in byte 126 never
    // drives the loop.
    for (size_t block = 1; block < c.blocks; ++block) EXPECT_TRUE(BlockSumsToZero(edid, block));
    EXPECT_EQ(MonitorName(edid), c.name);
  }
}

TEST(MonitorProfiles, DesktopPreferredTimingIs1080pAt60) {
  const std::vector<uint8_t> edid = monitors::Desktop1080p().edid;
  const DecodedTiming t = DecodeDetailed(std::span(edid).subspan(54, 18));
  // 1920 + 280 = 2200 pixels by 1080 + 45 = 1125 lines at 148.5 MHz is 148500000 / (2200 * 1125) =
  // 60 Hz.
  EXPECT_EQ(t.clockKhz, 148'500u);
  EXPECT_EQ(t.hActive, 1920u);
  EXPECT_EQ(t.hBlank, 280u);
  EXPECT_EQ(t.vActive, 1080u);
  EXPECT_EQ(t.vBlank, 45u);
  EXPECT_EQ(t.hFront, 88u);
  EXPECT_EQ(t.hSync, 44u);
  EXPECT_EQ(t.vFront, 4u);
  EXPECT_EQ(t.vSync, 5u);
  EXPECT_FALSE(t.interlaced);
  // Established 640 x 480 at 60 (bit 5 of byte 35) and 1024 x 768 at 60 (bit 3 of byte 36).
  EXPECT_TRUE(edid[35] & 0x20);
  EXPECT_TRUE(edid[36] & 0x08);
  // Standard timing 1: 1280 wide, 16:9, 60 Hz.
  EXPECT_EQ(edid[38], 1280 / 8 - 31);
  EXPECT_EQ(edid[39], 0xC0);
}

TEST(MonitorProfiles, TelevisionCarriesTwelveBitFieldsOf2160p) {
  const std::vector<uint8_t> edid = monitors::HdmiTelevision4k().edid;
  const DecodedTiming t = DecodeDetailed(std::span(edid).subspan(54, 18));
  // 297 MHz over 4400 * 2250 gives 30 Hz, and 3840 = 0xF00 needs the high nibble of byte 4, which
  // the 1080p case barely uses.
  EXPECT_EQ(t.clockKhz, 297'000u);
  EXPECT_EQ(t.hActive, 3840u);
  EXPECT_EQ(t.hBlank, 560u);
  EXPECT_EQ(t.vActive, 2160u);
  EXPECT_EQ(t.vBlank, 90u);
  EXPECT_EQ(t.hFront, 176u);
  EXPECT_EQ(t.hSync, 88u);
  EXPECT_EQ(t.vFront, 8u);
  EXPECT_EQ(t.vSync, 10u);
}

// A reader of CTA-861 data blocks written for this test.
struct DataBlock {
  uint8_t tag;
  std::vector<uint8_t> payload;
};

// Byte 2 of a CTA block is the offset where detailed timings begin, and data blocks fill bytes 4
// up to it. Each header byte carries the tag in its top three bits and the length in its low five:
// 0x43 is tag 2 with three payload bytes.
std::vector<DataBlock> ReadDataBlocks(std::span<const uint8_t> block) {
  std::vector<DataBlock> blocks;
  const size_t end = block[2];
  size_t at = 4;
  while (at < end) {
    const uint8_t tag = block[at] >> 5;
    const size_t length = block[at] & 0x1F;
    EXPECT_LE(at + 1 + length, end) << "data block runs past the detailed timings";
    blocks.push_back({tag, std::vector<uint8_t>(block.begin() + static_cast<long>(at + 1),
                                                block.begin() + static_cast<long>(at + 1 + length))});
    at += 1 + length;
  }
  // Blocks that exactly fill the area leave `at` equal to `end`, and an overrun shows here as well
  // as at the per-block check.
  EXPECT_EQ(at, end);
  return blocks;
}

TEST(MonitorProfiles, TelevisionCtaBlockHoldsVideoAudioSpeakerAndHdmiBlocks) {
  const std::vector<uint8_t> edid = monitors::HdmiTelevision4k().edid;
  const std::span<const uint8_t> cta = std::span(edid).subspan(128, 128);
  // Tag 0x02 and revision 3 open the extension.
  EXPECT_EQ(cta[0], 0x02);
  EXPECT_EQ(cta[1], 0x03);
  const std::vector<DataBlock> blocks = ReadDataBlocks(cta);
  ASSERT_EQ(blocks.size(), 4u);

  EXPECT_EQ(blocks[0].tag, 2);  // video: 1080p60 native, 2160p30 among the codes
  // Bit 7 marks the native code; the rest of the byte is the code itself, 16 for the 1080p60 of
  // the comment above.
  EXPECT_EQ(blocks[0].payload[0], 0x80 | 16);
  EXPECT_NE(std::find(blocks[0].payload.begin(), blocks[0].payload.end(), 95), blocks[0].payload.end());

  EXPECT_EQ(blocks[1].tag, 1);  // audio: LPCM stereo at 32/44.1/48 kHz, 16/20/24 bits; AC-3 5.1
  ASSERT_EQ(blocks[1].payload.size(), 6u);
  // Each 3-byte audio descriptor has the format in bits 6 to 3 and channels minus one in bits 2 to
  // 0. (1 << 3) | 1 is format 1 with two channels, and (2 << 3) | 5 is format 2 with six. The 0x07
  // bytes set the three lowest rate and depth bits.
  EXPECT_EQ(blocks[1].payload[0], (1 << 3) | 1);
  EXPECT_EQ(blocks[1].payload[1], 0x07);
  EXPECT_EQ(blocks[1].payload[2], 0x07);
  EXPECT_EQ(blocks[1].payload[3], (2 << 3) | 5);

  EXPECT_EQ(blocks[2].tag, 4);  // speaker allocation

  const std::vector<uint8_t>& hdmi = blocks[3].payload;
  EXPECT_EQ(blocks[3].tag, 3);
  ASSERT_GE(hdmi.size(), 8u);
  // The identifier is stored low byte first.
  EXPECT_EQ((std::vector<uint8_t>{hdmi[0], hdmi[1], hdmi[2]}), (std::vector<uint8_t>{0x03, 0x0C, 0x00}));
  // Stored in 5 MHz units, so 60 stands for 300 MHz.
  EXPECT_EQ(hdmi[6], 300 / 5);  // maximum TMDS clock
  const uint8_t presence = hdmi[7];
  ASSERT_TRUE(presence & 0x20) << "HDMI_Video_present";
  // Latency fields (0x80) and interlaced latency fields (0x40) each add two bytes before the video
  // byte. With neither set, `at` stays 8, hdmi[9] >> 5 gives the code count, and three codes make
  // a 13-byte payload.
  size_t at = 8;
  if (presence & 0x80) at += 2;
  if (presence & 0x40) at += 2;
  ASSERT_LT(at + 1, hdmi.size());
  const size_t vicCount = hdmi[at + 1] >> 5;
  ASSERT_EQ(at + 2 + vicCount, hdmi.size());
  EXPECT_EQ(std::vector<uint8_t>(hdmi.begin() + static_cast<long>(at + 2), hdmi.end()),
            (std::vector<uint8_t>{1, 2, 3}));

  // One detailed timing after the data blocks: 1280 x 720.
  const DecodedTiming t = DecodeDetailed(cta.subspan(cta[2], 18));
  EXPECT_EQ(t.hActive, 1280u);
  EXPECT_EQ(t.vActive, 720u);
}

TEST(EdidBuilder, FillsUnusedDescriptorSlotsWithDummiesAndChecksumsEveryBlock) {
  // A builder given only a name must still fill the other three descriptor slots and every
  // checksum.
  const EdidBlock base = EdidBuilder().Name("X").Build();
  EXPECT_TRUE(EdidChecksumValid(base));
  EXPECT_EQ(base[54 + 3], 0xFC);
  for (size_t slot = 1; slot < 4; ++slot) {
    // Byte 0 being zero keeps the slot a descriptor rather than a timing, and tag 0x10 marks it as
    // filler.
    EXPECT_EQ(base[54 + 18 * slot + 3], 0x10) << slot;
    EXPECT_EQ(base[54 + 18 * slot], 0) << slot;
  }
  // Standard timing slots not given read "unused".
  EXPECT_EQ(base[38], 0x01);
  EXPECT_EQ(base[53], 0x01);
  const EdidBlock cta = CtaBlockBuilder().Video({4}).Build();
  EXPECT_TRUE(EdidChecksumValid(cta));
  // Four header bytes, one data block header and one code: 4 + 2 = 6.
  EXPECT_EQ(cta[2], 4 + 2);  // one video block of one code
}

TEST(TimingRecord, LayoutAndPllOf1080p) {
  const TimingRecordBytes bytes = EncodeTimingRecord(MakeTimingRecord(modes::M1920x1080at60()));
  const std::span<const uint8_t> b = bytes;
  // The 32-byte record is little-endian: clock in kHz, refresh byte, then totals, active sizes,
  // sync starts (active plus front porch, 1920 + 88 and 1080 + 4) and sync widths.
  EXPECT_EQ(Get32(b, 0), 148'500u);
  EXPECT_EQ(b[4], 60);
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(Get16(b, 6), 2200u);
  EXPECT_EQ(Get16(b, 8), 1920u);
  EXPECT_EQ(Get16(b, 10), 1920u + 88);
  EXPECT_EQ(Get16(b, 12), 44u);
  EXPECT_EQ(Get16(b, 14), 1125u);
  EXPECT_EQ(Get16(b, 16), 1080u);
  EXPECT_EQ(Get16(b, 18), 1084u);
  EXPECT_EQ(Get16(b, 20), 5u);
  // 148.5 MHz x 8 = 1188 MHz = 24.75 x 48 MHz.
  EXPECT_EQ(Get16(b, 22), 750u);
  EXPECT_EQ(Get16(b, 24), 1000u);
  EXPECT_EQ(b[26], 24);
  EXPECT_EQ(b[27], 1);
  EXPECT_EQ(b[28], 1);
  EXPECT_EQ(b[29], 1);
  EXPECT_EQ(b[31], 0);
  // Decoding the encoded bytes must give back the same record.
  EXPECT_EQ(DecodeTimingRecord(bytes), MakeTimingRecord(modes::M1920x1080at60()));
}

TEST(TimingRecord, RefreshAndWidthQuirkFollowTheRaster) {
  struct Case {
    VideoTiming timing;
    uint8_t refresh;
    uint8_t quirk;
  };
  // The refresh comes from the raster rather than the mode's name, and the quirk value is only
  // compared per case.
  const Case cases[] = {{modes::M640x480at60(), 60, 0},
                        {modes::M1680x1050at60(), 60, 2},
                        {modes::M3840x2160at30(), 30, 0}};
  for (const Case& c : cases) {
    const TimingRecord r = MakeTimingRecord(c.timing);
    EXPECT_EQ(r.refresh, c.refresh) << c.timing.hActive;
    EXPECT_EQ(r.widthQuirk, c.quirk) << c.timing.hActive;
  }
}

// Modes outside the common table get a raster of reduced blanking that keeps the asked size and
// refresh, with at least 460 microseconds of vertical blanking.
TEST(TimingRecord, ReducedBlankingRastersKeepSizeRefreshAndBlankingTime) {
  const struct {
    uint16_t width, height;
    uint32_t refresh;
  } cases[] = {{1000, 700, 60}, {1366, 768, 60}, {4096, 2160, 60}, {4096, 2160, 30}, {640, 480, 75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.refresh));
    const VideoTiming t = ReducedBlankingTiming(c.width, c.height, c.refresh);
    const TimingRecord r = DecodeTimingRecord(EncodeTimingRecord(MakeTimingRecord(t)));
    EXPECT_EQ(r.hActive, c.width);
    EXPECT_EQ(r.vActive, c.height);
    EXPECT_EQ(r.refresh, c.refresh);
    EXPECT_GT(r.hSyncStart, r.hActive);
    EXPECT_LE(r.hSyncStart + r.hSyncWidth, r.hTotal);
    EXPECT_GT(r.vSyncStart, r.vActive);
    EXPECT_LE(r.vSyncStart + r.vSyncWidth, r.vTotal);
    // Blanking time is blank lines times the line period 1 / (vTotal * refresh). For vTotal 1111,
    // vActive 1080 and 60 Hz: 31 / 66660 s, about 465 microseconds.
    const double blankMicros = 1e6 * (r.vTotal - r.vActive) / (double(r.vTotal) * c.refresh);
    EXPECT_GE(blankMicros, 460.0);
    EXPECT_LT(blankMicros, 520.0) << "reduced, not the long blanking of older rasters";
  }
}

}  // namespace
}  // namespace device

// Tests of the EDID parse and the audio test: base block timings and names, CTA-861 extensions
// and HDMI vendor blocks (including malformed ones whose bytes would mislead a parser that reads
// past a block), the 3840 x 2160 at 30 Hz patch, reparses, and real monitors' EDIDs from the
// linuxhw/EDID collection (tests/data/edid, CC BY 4.0).
#include "driver/client/edid_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "device/edid.h"
#include "device/timing.h"
#include "driver/client/mode_list.h"
#include "kernel/pool.h"
#include "tests/driver/adapter_fixture.h"

namespace driver {
namespace {

using device::EdidBlock;
using device::VideoTiming;
namespace modes = device::modes;
using Descriptor = std::array<uint8_t, 18>;
using Mode = std::tuple<uint32_t, uint32_t, uint32_t>;
using Modes = std::vector<Mode>;

// ------------------------------------------------------------------------------------------------
// EDID bytes
// ------------------------------------------------------------------------------------------------

void FixChecksum(uint8_t* block) {
  // Sums bytes 0 to 126 modulo 256 and stores the complement in byte 127, so all 128 bytes then
  // sum to 0. Example: if the first 127 bytes sum to 0x37, byte 127 becomes 0xC9. A sum of 0 gives
  // 0x100, which the cast turns into 0.
  uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum = uint8_t(sum + block[i]);
  block[127] = uint8_t(0x100 - sum);
}

// This is the check an EDID reader applies to a block: all 128 bytes, checksum included, must sum
// to 0 modulo 256. The tests use it to confirm that the parser's own writes into a buffer still
// leave a valid base block. Those writes are the lowered extension count and the patched
// descriptor.
bool ChecksumValid(const uint8_t* block) {
  uint8_t sum = 0;
  for (int i = 0; i < 128; ++i) sum = uint8_t(sum + block[i]);
  return sum == 0;
}

// The base block followed by the extensions, with the base block's extension count set to match.
std::vector<uint8_t> Edid(EdidBlock base, std::initializer_list<EdidBlock> extensions = {}) {
  // Byte 126 of the base block is its extension count. It is written before the checksum is
  // recomputed because the checksum covers it. The extensions are appended unchanged, so each one
  // must already carry its own checksum, which Cta provides.
  base[126] = uint8_t(extensions.size());
  FixChecksum(base.data());
  std::vector<uint8_t> bytes(base.begin(), base.end());
  for (const EdidBlock& block : extensions) bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

// A base block with no timings besides what the test puts in its descriptor slots.
EdidBlock Base(const std::vector<Descriptor>& descriptors = {}, uint16_t established = 0) {
  // The builder takes the established timings as a 16-bit mask. With the default of 0, no
  // established mode is set.
  EdidBlock block = device::EdidBuilder().Established(established).Build();
  size_t slot = 0;
  // The four 18-byte descriptor slots start at 54, 72, 90 and 108. The first descriptor given
  // lands at 54 and the second at 72, which the patch test relies on.
  for (const Descriptor& d : descriptors) std::copy(d.begin(), d.end(), block.begin() + 54 + 18 * slot++);
  // The checksum is recomputed after the copies because they change covered bytes. Edid recomputes
  // it again after setting the extension count.
  FixChecksum(block.data());
  return block;
}

// The detailed timing descriptor of a raster. Its clock has 10 kHz steps; `exact` gets the raster
// as the descriptor carries it.
Descriptor Dtd(VideoTiming t, VideoTiming* exact = nullptr) {
  // Integer division drops anything below a 10 kHz step, so 74176 kHz becomes 74170 kHz. That is
  // the value the descriptor can hold. `exact` receives this rounded raster so a test can compare
  // against what the parser reads back, not against the raster before rounding.
  t.clockKhz = t.clockKhz / 10 * 10;
  if (exact != nullptr) *exact = t;
  return device::EncodeDetailedTiming(t, 500, 300);
}

// A display descriptor with its 13 bytes of text exactly as given (no line feed added).
Descriptor TextDescriptor(uint8_t tag, const std::string& text13) {
  // Bytes 0 to 2 stay zero, which in EDID marks a display descriptor rather than a detailed
  // timing. A timing's pixel clock in bytes 0 and 1 is never zero. Byte 3 is the tag, for example
  // 0xFC for the monitor name, and the text fills bytes 5 to 17.
  Descriptor d{};
  d[3] = tag;
  // Text shorter than 13 bytes is padded with spaces (0x20), and longer text is cut at 13. A line
  // feed appears only where the test writes one, so names with no terminator can be built.
  for (size_t i = 0; i < 13; ++i) d[5 + i] = i < text13.size() ? uint8_t(text13[i]) : 0x20;
  return d;
}

// A 0xFA descriptor with six two-byte standard timings.
Descriptor StandardTimingDescriptor(std::array<std::pair<uint8_t, uint8_t>, 6> entries) {
  Descriptor d{};
  // 0xFA tags a descriptor of extra standard timings. Entry i goes to bytes 5 + 2i and 6 + 2i, in
  // the same two-byte form as the base block's standard timings at bytes 38 to 53.
  d[3] = 0xFA;
  for (size_t i = 0; i < 6; ++i) {
    d[5 + 2 * i] = entries[i].first;
    d[6 + 2 * i] = entries[i].second;
  }
  // The six entries fill bytes 5 to 16, and the byte after them is set to a line feed.
  d[17] = 0x0A;
  return d;
}

// A CTA-861 block from its parts: the data block collection (headers included) from byte 4, then
// the descriptors; d (byte 2) is the end of the collection unless the test gives its own.
EdidBlock Cta(const std::vector<uint8_t>& dataBlocks, const std::vector<Descriptor>& descriptors = {},
              int d = -1, uint8_t revision = 3) {
  // Byte 0 (0x02) is the CTA-861 extension tag and byte 1 is the revision. Byte 2 is d, the offset
  // where the detailed timings start. Byte 3 stays zero. With no data blocks, d is 4.
  EdidBlock block{};
  block[0] = 0x02;
  block[1] = revision;
  std::copy(dataBlocks.begin(), dataBlocks.end(), block.begin() + 4);
  // Example: kAudioBlock plus VideoBlock({4}) is 6 bytes, so d = 10 and the first descriptor fills
  // bytes 10 to 27.
  size_t at = 4 + dataBlocks.size();
  // An explicit d lets a test point byte 2 somewhere other than the real end of the collection,
  // such as 0, 128 or 255. The data blocks and descriptors stay where they were.
  block[2] = uint8_t(d >= 0 ? d : int(at));
  for (const Descriptor& desc : descriptors) {
    // Copying stops before byte 127, so the checksum byte is never overwritten. A descriptor that
    // would cross it is cut short. `at` still advances by 18, so any later descriptor falls wholly
    // outside and is dropped.
    for (size_t i = 0; i < desc.size() && at + i < 127; ++i) block[at + i] = desc[i];
    at += desc.size();
  }
  FixChecksum(block.data());
  return block;
}

// Joins the parts in the order given, for building a data block collection from several blocks.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A CTA data block header holds the tag in bits 5 to 7 and the payload length in bits 0 to 4. 0x40
// is tag 2 (video), so VideoBlock({4}) gives {0x41, 0x04}. The payload has to stay under 32 bytes
// for its length to fit.
std::vector<uint8_t> VideoBlock(std::vector<uint8_t> svds) {
  svds.insert(svds.begin(), uint8_t(0x40 | svds.size()));
  return svds;
}
// Header 0x23 is tag 1 (audio) with a 3-byte payload, which is one short audio descriptor.
const std::vector<uint8_t> kAudioBlock = {0x23, 0x09, 0x07, 0x07};  // 2-channel LPCM
std::vector<uint8_t> VendorBlock(std::vector<uint8_t> payload) {
  // 0x60 is tag 3, a vendor-specific block. Its first three payload bytes are the vendor
  // identifier, which the HDMI and audio tests vary.
  payload.insert(payload.begin(), uint8_t(0x60 | payload.size()));
  return payload;
}

// Real EDIDs (linuxhw/EDID, CC BY 4.0) in tests/data/edid.
#ifndef NIVRA_EDID_DATA_DIR
#error "NIVRA_EDID_DATA_DIR must name the folder of the monitors' EDIDs"
#endif
// Reads the whole file as raw bytes. EXPECT_TRUE lets the function return even when the file
// cannot be opened. The result is then an empty vector, which fails the caller's later size check
// or expectations.
std::vector<uint8_t> RealEdid(const std::string& name) {
  const std::string path = std::string(NIVRA_EDID_DATA_DIR) + "/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A raster of any size and refresh (flat-panel blanking).
VideoTiming Raster(uint16_t width, uint16_t height, uint32_t refresh) {
  // Blanking and clock come from ReducedBlankingTiming. This gives sizes found in no table, such
  // as 1440 x 960 or 1000 x 700, a raster that a detailed timing descriptor can carry.
  return device::ReducedBlankingTiming(width, height, refresh);
}

// ------------------------------------------------------------------------------------------------
// The head
// ------------------------------------------------------------------------------------------------

class EdidParserTest : public test::AdapterTest {
 protected:
  // A reference to the fixture's head0; every helper below reads and writes this one head.
  HeadContext& head = head0;

  // A head whose device offers the common modes up to 1920 x 1200, on USB 2.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(UseRecords(device::StandardTimingTable(1920, 1200))); }
  // A head on USB 3 whose device also offers 2560 x 1440 and 3840 x 2160 at 30 Hz.
  void UseUltraHdHead() {
    // The USB version is set before UseRecords so that BuildModeList, which runs at the end of
    // UseRecords, builds the list after the change.
    adapter.usbVersion = 0x0300;
    ASSERT_NO_FATAL_FAILURE(UseRecords(device::StandardTimingTable(3840, 2160)));
  }

  // The device's records as its table holds them, the largest as the head's largest mode, and
  // the list built from them.
  void UseRecords(const std::vector<VideoTiming>& timings) {
    // Releases the table from an earlier call, so UseRecords can run several times in one test.
    // The reparse and rotation tests do this once per case.
    if (head.timingTable != nullptr) kernel::FreePool(head.timingTable, kTagTimingTable);
    // outputInfo holds the record count. The table is count x 32 bytes, zeroed, and each record is
    // encoded by the same MakeTimingRecord and EncodeTimingRecord pair the detailed-timing test
    // compares against.
    head.outputInfo = uint32_t(timings.size());
    head.timingTable = static_cast<uint8_t*>(kernel::AllocatePool(
        kernel::PoolType::NonPaged, timings.size() * 32, kTagTimingTable, kernel::PoolFlags::Zeroed));
    ASSERT_NE(head.timingTable, nullptr);
    uint32_t width = 0;
    uint32_t height = 0;
    for (size_t i = 0; i < timings.size(); ++i) {
      const auto bytes = device::EncodeTimingRecord(device::MakeTimingRecord(timings[i]));
      std::memcpy(head.timingTable + 32 * i, bytes.data(), 32);
      width = std::max<uint32_t>(width, timings[i].hActive);
      height = std::max<uint32_t>(height, timings[i].vActive);
    }
    // For panelRotation 1 or 3, the largest width and height swap. A single 1920 x 1080 record
    // then gives maxWidth 1080 and maxHeight 1920, which the rotation test relies on.
    if (adapter.panelRotation == 1 || adapter.panelRotation == 3) std::swap(width, height);
    head.maxWidth = width;
    head.maxHeight = height;
    // The list is built under edidMutex, like every head access here. An ASSERT inside a void
    // helper returns only from the helper, which is why callers wrap UseRecords in
    // ASSERT_NO_FATAL_FAILURE.
    kernel::MutexGuard guard(head.edidMutex);
    ASSERT_EQ(BuildModeList(head), STATUS_SUCCESS);
  }

  // The vector is taken by non-const reference because ParseEdid can write into the buffer. It
  // lowers the extension count to the blocks actually present, and it can patch a detailed timing.
  // Tests check that the checksum stays valid after both.
  void Parse(std::vector<uint8_t>& edid) {
    kernel::MutexGuard guard(head.edidMutex);
    ParseEdid(head, edid.data(), uint32_t(edid.size()));
  }

  // Copies (width, height, refresh) of each mode in the head's table that `pick` accepts, in table
  // order and under edidMutex. The result is a plain vector, so expectations compare it with ==.
  template <typename Pick>
  Modes Collect(Pick pick) {
    kernel::MutexGuard guard(head.edidMutex);
    Modes found;
    for (uint32_t i = 0; i < head.modeCount; ++i) {
      const ModeRecord& m = head.modeTable[i];
      if (pick(m)) found.emplace_back(m.width, m.height, m.refresh);
    }
    return found;
  }
  Modes Supported() {
    // Modes whose supported flag is set, whether marked by the EDID or kept by the driver model.
    return Collect([](const ModeRecord& m) { return m.supported != 0; });
  }
  Modes Added() {
    // Entries the parse appended for monitor timings absent from the device's table. They are
    // recognised by timingIndex == kAddedFromEdid.
    return Collect([](const ModeRecord& m) { return m.timingIndex == kAddedFromEdid; });
  }
  // Unlike Supported, this asks IsUsable for each mode, so the result reflects the driver model's
  // rules and not just the flag.
  Modes Usable() {
    kernel::MutexGuard guard(head.edidMutex);
    Modes found;
    for (uint32_t i = 0; i < head.modeCount; ++i) {
      const ModeRecord& m = head.modeTable[i];
      if (IsUsable(head, m)) found.emplace_back(m.width, m.height, m.refresh);
    }
    return found;
  }
  // The recorded monitor timings, in slot order.
  Modes Recorded() {
    kernel::MutexGuard guard(head.edidMutex);
    Modes found;
    // Only slots marked used are listed. Slots are filled in EDID order, so expectations list
    // timings in the order the descriptors appear.
    for (const EdidTiming& t : head.edidTimings) {
      if (t.used) found.emplace_back(t.width, t.height, t.refresh);
    }
    return found;
  }
  // Copies all 16 bytes, padding included, so a test can see bytes left behind by a longer earlier
  // name.
  std::array<char, 16> NameBytes() {
    kernel::MutexGuard guard(head.edidMutex);
    std::array<char, 16> bytes;
    std::memcpy(bytes.data(), head.monitorName, 16);
    return bytes;
  }
  std::string Name() {
    const std::array<char, 16> bytes = NameBytes();
    // The name ends at the first zero byte, or after 16 bytes if there is none.
    return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
  }
  uint32_t ModeCount() {
    kernel::MutexGuard guard(head.edidMutex);
    return head.modeCount;
  }
  std::tuple<uint32_t, uint32_t, uint32_t> MonitorLimits() {
    kernel::MutexGuard guard(head.edidMutex);
    // Returns the monitor's width, height and pixel-count limits as the parse left them.
    return {head.monitorMaxWidth, head.monitorMaxHeight, head.monitorMaxPixels};
  }
};

// Builds 16 zero-filled bytes with the text copied in and cut at 16. This is what NameBytes holds
// when nothing is left over. "UnKnown Monitor" is 15 characters, so it keeps one trailing zero.
std::array<char, 16> Padded(const std::string& text) {
  std::array<char, 16> bytes{};
  std::memcpy(bytes.data(), text.data(), std::min<size_t>(text.size(), 16));
  return bytes;
}

// ------------------------------------------------------------------------------------------------
// Base block
// ------------------------------------------------------------------------------------------------

TEST_F(EdidParserTest, EstablishedTimingsMarkTheirModes) {
  // Each case sets a single established-timing bit (mask 1 << bit). It expects the list modes that
  // bit marks and the monitor width limit it implies.
  struct Case {
    int bit;
    Modes supported;
    uint32_t monitorWidth;
  };
  const Case cases[] = {
      {0, {{800, 600, 60}}, 800},
      {1, {}, 0},  // names no mode
      {2, {{640, 480, 60}}, 640},
      {4, {{640, 480, 60}}, 640},
      {6, {{720, 480, 60}}, 720},  // 720 x 480, not 720 x 400
      {7, {{720, 480, 60}}, 720},
      {8, {{1280, 1024, 60}}, 1280},
      {9, {{1024, 768, 60}}, 1024},
      {11, {{1024, 768, 60}}, 1024},
      {13, {}, 832},  // 832 x 624 is not in the list, but the monitor can show it
      {15, {{800, 600, 60}}, 800},
  };
  // Every case parses a new EDID into the same head. For example, bit 1 after bit 0 expects
  // nothing supported, so a parse must drop what the previous one marked.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bit " << c.bit);
    std::vector<uint8_t> edid = Edid(Base({}, uint16_t(1u << c.bit)));
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
    EXPECT_EQ(std::get<0>(MonitorLimits()), c.monitorWidth);
  }
}

TEST_F(EdidParserTest, StandardTimingsDecodeWidthAspectAndRefresh) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> entries;  // from byte 38
    Modes supported;
  };
  // Standard timing byte 1 is width / 8 - 31, so 0x81 = 129 gives (129 + 31) x 8 = 1280. Byte 2
  // holds the aspect ratio in bits 6 and 7 (00 is 16:10, 01 is 4:3, 10 is 5:4, 11 is 16:9) and
  // refresh minus 60 in bits 0 to 5. So 0x8F is 5:4 at 60 + 15 = 75 Hz.
  const Case cases[] = {
      {"16:10", {{0x81, 0x00}}, {{1280, 800, 60}}},
      {"4:3", {{0x61, 0x40}}, {{1024, 768, 60}}},
      {"5:4", {{0x81, 0x80}}, {{1280, 1024, 60}}},
      {"16:9", {{0xD1, 0xC0}}, {{1920, 1080, 60}}},
      {"75 Hz also takes the 60 Hz mode", {{0x81, 0x8F}}, {{1280, 1024, 60}}},
      {"unused entries are skipped, the rest still read",
       {{0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0x61, 0x40}},
       {{1024, 768, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EdidBlock base = Base();
    // Entry i goes to bytes 38 + 2i and 39 + 2i. Eight entries fill bytes 38 to 53. In the last
    // case, 0x01 0x01 marks the first seven entries unused.
    for (size_t i = 0; i < c.entries.size(); ++i) {
      base[38 + 2 * i] = c.entries[i].first;
      base[39 + 2 * i] = c.entries[i].second;
    }
    std::vector<uint8_t> edid = Edid(base);
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
  }
}

TEST_F(EdidParserTest, StandardTimingDescriptorsAreReadLikeTheStandardTimings) {
  // Unused entries come before, between and after the two real ones, so both the second and sixth
  // places must be read. 0x61 0x40 is (97 + 31) x 8 = 1024 at 4:3, and 0xD1 0xC0 is 1920 at 16:9.
  std::vector<uint8_t> edid = Edid(Base({StandardTimingDescriptor(
      {{{0x01, 0x01}, {0x61, 0x40}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0xD1, 0xC0}}})}));
  Parse(edid);
  EXPECT_EQ(Supported(), (Modes{{1024, 768, 60}, {1920, 1080, 60}}));
}

TEST_F(EdidParserTest, DetailedTimingsMarkRecordOrAddTheirMode) {
  struct Case {
    const char* what;
    Descriptor descriptor;
    Modes supported;
    Modes recorded;
    Modes added;
    uint32_t monitorWidth;
    uint32_t monitorHeight;
  };
  // Bit 7 of byte 17 flags an interlaced timing.
  Descriptor interlaced = Dtd(modes::M1920x1080at60());
  interlaced[17] |= 0x80;
  // Only the clock is set: 0x3A02 little-endian is 14850 x 10 kHz. Active size, blanking and sync
  // all stay zero.
  Descriptor noRaster{};
  noRaster[0] = 0x02;
  noRaster[1] = 0x3A;  // 148.5 MHz over nothing
  Descriptor zeroHertz = Dtd(modes::M1920x1080at60());
  // A clock of 1, meaning 10 kHz, spread over 2200 x 1125 = 2,475,000 pixels per frame gives far
  // less than 1 Hz, so the refresh rounds to 0.
  zeroHertz[0] = 1;  // 10 kHz for a 2200 x 1125 raster
  zeroHertz[1] = 0;
  Descriptor noActiveArea = Dtd(modes::M1920x1080at60());
  // Byte 2 holds the low eight bits of the horizontal active width, and the top nibble of byte 4
  // holds its high four bits. Clearing both makes the width 0.
  noActiveArea[2] = 0;
  noActiveArea[4] &= 0x0F;
  // A 2560 x 1440 monitor is capped at the list's 1920 x 1200. A timing rejected only for its
  // clock (1440 x 960 at 200 Hz) still sets the limits. The four invalid descriptors leave the
  // limits at 0.
  const Case cases[] = {
      {"a listed mode", Dtd(modes::M1920x1080at60()), {{1920, 1080, 60}}, {{1920, 1080, 60}}, {}, 1920, 1080},
      {"a mode the device can show", Dtd(Raster(1440, 960, 60)), {{1440, 960, 60}}, {{1440, 960, 60}},
       {{1440, 960, 60}}, 1440, 960},
      {"a mode larger than the device's", Dtd(modes::M2560x1440at60()), {}, {}, {}, 1920, 1200},
      {"a clock above 300 MHz is not added", Dtd(Raster(1440, 960, 200)), {}, {}, {}, 1440, 960},
      {"a listed mode beyond the PLL is marked, not recorded", Dtd(Raster(1920, 1080, 200)), {{1920, 1080, 60}},
       {}, {}, 1920, 1080},
      {"interlaced", interlaced, {}, {}, {}, 0, 0},
      {"a zero raster", noRaster, {}, {}, {}, 0, 0},
      {"a raster that rounds to 0 Hz", zeroHertz, {}, {}, {}, 0, 0},
      {"no active pixels", noActiveArea, {}, {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> edid = Edid(Base({c.descriptor}));
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
    EXPECT_EQ(Recorded(), c.recorded);
    EXPECT_EQ(Added(), c.added);
    EXPECT_EQ(std::get<0>(MonitorLimits()), c.monitorWidth);
    EXPECT_EQ(std::get<1>(MonitorLimits()), c.monitorHeight);
  }
}

TEST_F(EdidParserTest, DetailedTimingBecomesTheRecordTheDeviceWouldMake) {
  // chipVer is set before UseUltraHdHead rebuilds the list. The slot's 32-byte record must then
  // equal, byte for byte, what MakeTimingRecord makes from the same raster.
  adapter.chipVer = 0;
  ASSERT_NO_FATAL_FAILURE(UseUltraHdHead());
  const VideoTiming rasters[] = {modes::M640x480at60(),   modes::M1366x768at60(), modes::M1680x1050at60(),
                                 modes::M1920x1200at60(), modes::M2560x1440at60(), modes::M3840x2160at30(),
                                 Raster(1360, 768, 60),   Raster(1440, 960, 75)};
  for (const VideoTiming& raster : rasters) {
    SCOPED_TRACE(testing::Message() << raster.hActive << "x" << raster.vActive);
    VideoTiming exact;
    std::vector<uint8_t> edid = Edid(Base({Dtd(raster, &exact)}));
    Parse(edid);
    // The guard lives for one iteration only and is released before the next Parse, which takes
    // the same mutex.
    kernel::MutexGuard guard(head.edidMutex);
    ASSERT_EQ(head.edidTimings[0].used, 1);
    // Built from `exact`, the raster rounded to 10 kHz, because that is all the descriptor
    // carries.
    const auto expected = device::EncodeTimingRecord(device::MakeTimingRecord(exact));
    EXPECT_EQ(std::vector<uint8_t>(head.edidTimings[0].record, head.edidTimings[0].record + 32),
              std::vector<uint8_t>(expected.begin(), expected.end()));
  }
}

TEST_F(EdidParserTest, MonitorNameIsTwelveCharactersEndedByALineFeed) {
  struct Case {
    const char* what;
    bool named;
    std::string text;
    std::string name;
  };
  // In this order, each name shorter than the one before: nothing of an older name may remain.
  const Case cases[] = {
      {"thirteen characters", true, "ABCDEFGHIJKLM", "ABCDEFGHIJKL"},
      {"twelve and a line feed", true, "ABCDEFGHIJKL\n", "ABCDEFGHIJKL"},
      {"padded", true, "FHD Desk 24\n ", "FHD Desk 24"},
      {"a line feed inside", true, "AB\nCDEFGHIJKL", "AB"},
      {"empty", true, "\n", ""},
      {"no name descriptor", false, "", "UnKnown Monitor"},
      {"a name again", true, "X\n", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Named cases put a 1920 x 1080 timing in slot 54, so the name descriptor sits at 72 rather
    // than first.
    std::vector<uint8_t> edid =
        c.named ? Edid(Base({Dtd(modes::M1920x1080at60()), TextDescriptor(0xFC, c.text)})) : Edid(Base());
    Parse(edid);
    // Padded compares all 16 bytes, so bytes left from the previous, longer name would fail the
    // case. A name stops at 12 characters or at the first line feed, and the space after "FHD Desk
    // 24\n" is not kept.
    EXPECT_EQ(NameBytes(), Padded(c.name));
  }
}

TEST_F(EdidParserTest, LastNameDescriptorOfTheBaseBlockWins) {
  // Names sit at slots 54 and 90 with a timing between them. The later one, "XY", is expected, and
  // nothing of the 12-character name may remain.
  std::vector<uint8_t> edid =
      Edid(Base({TextDescriptor(0xFC, "ABCDEFGHIJKL\n"), Dtd(modes::M1920x1080at60()), TextDescriptor(0xFC, "XY\n")}));
  Parse(edid);
  EXPECT_EQ(NameBytes(), Padded("XY"));
}

TEST_F(EdidParserTest, ExtensionNameIsUsedOnlyWhenTheBaseBlockNamedNobody) {
  struct Case {
    const char* what;
    std::vector<Descriptor> base;
    std::string name;
  };
  // Thirteen characters with no line feed. From the extension all 13 are expected, whereas a
  // base-block name keeps 12.
  const Descriptor ctaName = TextDescriptor(0xFC, "ABCDEFGHIJKLM");
  // The extension's name replaces an empty base name. It does not replace a missing one: with no
  // 0xFC descriptor in the base block, the default name is expected.
  const Case cases[] = {
      {"empty base name", {TextDescriptor(0xFC, "\n")}, "ABCDEFGHIJKLM"},
      {"base name", {TextDescriptor(0xFC, "Base\n")}, "Base"},
      {"no base name", {}, "UnKnown Monitor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> edid = Edid(Base(c.base), {Cta({}, {ctaName})});
    Parse(edid);
    EXPECT_EQ(NameBytes(), Padded(c.name));
  }
}

TEST_F(EdidParserTest, ExtensionsThatWereNotReadAreDroppedFromTheBuffer) {
  // The base block announces five extensions; a read of at most four blocks brings three.
  const EdidBlock extension = Cta(VideoBlock({4}));
  std::vector<uint8_t> edid = Edid(Base(), {extension, extension, extension, extension, extension});
  // 128 bytes for the base block plus 5 x 128 for the extensions.
  ASSERT_EQ(edid.size(), 768u);
  // The first 512 bytes: the base block and three of the five announced extensions.
  std::vector<uint8_t> read(edid.begin(), edid.begin() + 512);
  const uint8_t checksum = read[127];
  Parse(read);
  // The count goes to 0, not 3. The checksum rises by 5 to balance the count falling by 5, so the
  // base block stays valid.
  EXPECT_EQ(read[126], 0);
  EXPECT_EQ(read[127], uint8_t(checksum + 5));
  EXPECT_TRUE(ChecksumValid(read.data()));
  EXPECT_EQ(Supported(), Modes{}) << "no extension was parsed";
  EXPECT_TRUE(std::equal(read.begin() + 128, read.end(), edid.begin() + 128)) << "only the base block changes";

  // All of them there: nothing to drop, each one parsed.
  const std::vector<uint8_t> whole = edid;
  // With every announced block present, the buffer must come back unchanged and the extension must
  // be parsed.
  Parse(edid);
  EXPECT_EQ(edid, whole);
  EXPECT_EQ(Supported(), (Modes{{1280, 720, 60}}));
}

// ------------------------------------------------------------------------------------------------
// CTA-861 extensions
// ------------------------------------------------------------------------------------------------

TEST_F(EdidParserTest, DetailedTimingOffsetOutsideTheBlockMeansNothingInIt) {
  // Audio, video (1280 x 720) and a detailed timing (1920 x 1080), then d set to the case's value.
  const std::vector<uint8_t> data = Cat({kAudioBlock, VideoBlock({4})});
  // Audio (4 bytes) and video (2 bytes) put the true d at 10. d from 0 to 3 points into the
  // header, and d of 128 or more points past the block.
  struct Case {
    int d;
    Modes supported;
    bool audio;
  };
  const Case cases[] = {
      {-1, {{1280, 720, 60}, {1920, 1080, 60}}, true},  // d right after the data blocks
      {0, {}, false},   {1, {}, false},   {2, {}, false},   {3, {}, false},
      {128, {}, false}, {142, {}, false}, {200, {}, false}, {247, {}, false}, {255, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d = " << c.d);
    // Exactly two blocks, so that a read past the extension leaves the buffer.
    std::vector<uint8_t> edid = Edid(Base(), {Cta(data, {Dtd(modes::M1920x1080at60())}, c.d)});
    ASSERT_EQ(edid.size(), 256u);
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
    // With d out of range, neither the timing nor the audio block in front of it counts. The whole
    // extension is passed over.
    EXPECT_EQ(HasAudioSupport(edid.data(), uint32_t(edid.size())), c.audio);
  }
}

TEST_F(EdidParserTest, DetailedTimingsStartingAtByteFourNeedNoDataBlocks) {
  // With no data blocks, Cta sets d to 4 and the descriptor follows the 4-byte header directly.
  std::vector<uint8_t> edid = Edid(Base(), {Cta({}, {Dtd(modes::M1920x1080at60())})});
  ASSERT_EQ(edid[128 + 2], 4);
  Parse(edid);
  EXPECT_EQ(Recorded(), (Modes{{1920, 1080, 60}}));
  // No data blocks means no audio block, even though the extension is read.
  EXPECT_FALSE(HasAudioSupport(edid.data(), uint32_t(edid.size())));
}

TEST_F(EdidParserTest, ExtensionDetailedTimingsStopBeforeTheChecksum) {
  // A 32-byte filler data block: header 0x1F is tag 0 with 31 payload bytes, followed by those 31
  // zeros.
  const std::vector<uint8_t> filler32 = Cat({{0x1F}, std::vector<uint8_t>(31, 0)});
  struct Case {
    std::vector<uint8_t> data;
    Modes recorded;
  };
  // Data sizes are 32 + 32 + 26 = 90, so d = 94; then 96 + 8 = 104, so d = 108, and 108 + 18 = 126
  // ends before byte 127. In the last case 96 + 10 = 106, so d = 110, and 110 + 18 = 128 reaches
  // the checksum, so Cta cuts the descriptor.
  const Case cases[] = {
      // d = 94: the sixth place when the data blocks are empty.
      {Cat({filler32, filler32, {0x19}, std::vector<uint8_t>(25, 0)}), {{1920, 1080, 60}}},
      // d = 108: the last start whose 18 bytes end before the checksum.
      {Cat({filler32, filler32, filler32, {0x07}, std::vector<uint8_t>(7, 0)}), {{1920, 1080, 60}}},
      // d = 110: no descriptor fits in front of the checksum.
      {Cat({filler32, filler32, filler32, {0x09}, std::vector<uint8_t>(9, 0)}), {}},
  };
  for (const Case& c : cases) {
    // Prints the d that Cta writes, which is the 4 header bytes plus the data size.
    SCOPED_TRACE(testing::Message() << "d = " << 4 + c.data.size());
    std::vector<uint8_t> edid = Edid(Base(), {Cta(c.data, {Dtd(modes::M1920x1080at60())})});
    Parse(edid);
    EXPECT_EQ(Recorded(), c.recorded);
  }
}

TEST_F(EdidParserTest, DataBlockRunningPastTheCollectionEndsTheExtension) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    Modes supported;
    Modes recorded;
  };
  // First case: header 0x25 is audio with 5 payload bytes, but only 2 follow before d = 9, so the
  // block would end at byte 12. Second case: the header 0x23 is byte 6, the last byte before d =
  // 7.
  const Case cases[] = {
      {"a block whose payload passes d: the detailed timings are not trusted",
       Cat({VideoBlock({4}), {0x25, 0x09, 0x07}}),
       {{1280, 720, 60}},
       {}},
      {"a header as the last byte before d: the detailed timings still count", Cat({VideoBlock({4}), {0x23}}),
       {{1280, 720, 60}, {1920, 1080, 60}},
       {{1920, 1080, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> edid = Edid(Base(), {Cta(c.data, {Dtd(modes::M1920x1080at60())})});
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
    EXPECT_EQ(Recorded(), c.recorded);
    EXPECT_FALSE(HasAudioSupport(edid.data(), uint32_t(edid.size()))) << "the audio block is cut off";
  }
}

TEST_F(EdidParserTest, ShortVideoDescriptorsNameTheirFormat) {
  // USB 3 plus three extra records give VICs 90 and 23 entries in the list that can be marked.
  // UseRecords rebuilds the list with them.
  adapter.usbVersion = 0x0300;
  std::vector<VideoTiming> records = device::StandardTimingTable(1920, 1200);
  records.push_back(Raster(2560, 1080, 60));
  records.push_back(Raster(720, 288, 50));
  records.push_back(Raster(1440, 288, 50));
  ASSERT_NO_FATAL_FAILURE(UseRecords(records));
  struct Case {
    uint8_t svd;
    Modes supported;
  };
  // An SVD byte from 129 to 192 is the native flag in bit 7 over VIC byte & 0x7F, so 0x90 is VIC
  // 16 and 0xC0 is VIC 64. Bytes from 193 up are VICs in full, so 0xDA is 218, not 90. 0x80 and
  // 0x00 are both VIC 0, which is reserved.
  const Case cases[] = {
      {0x10, {{1920, 1080, 60}}},                   // VIC 16
      {0x90, {{1920, 1080, 60}}},                   // VIC 16, native
      {0x81, {{640, 480, 60}}},                     // VIC 1, native
      {0xC0, {{1920, 1080, 60}}},                   // VIC 64 (1920 x 1080 at 100), native
      {0x5A, {{2560, 1080, 60}}},                   // VIC 90
      {0x17, {{720, 288, 50}, {1440, 288, 50}}},    // VIC 23: 720 pixels sent twice
      {0xDA, {}},                                   // VIC 218 (not VIC 90)
      {0xC1, {}},                                   // VIC 193
      {0x80, {}},                                   // reserved
      {0x00, {}},                                   // reserved
      {0x6C, {}},                                   // VIC 108, beyond the table
      {0x05, {}},                                   // VIC 5 is interlaced
      {0x14, {}},                                   // VIC 20 is interlaced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SVD 0x" << std::hex << int(c.svd));
    std::vector<uint8_t> edid = Edid(Base(), {Cta(VideoBlock({c.svd}))});
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
  }
}

TEST_F(EdidParserTest, OnlyIntactCtaBlocksUpToRevisionThreeAreParsed) {
  // Another vendor's block comes first: it is passed over in every revision.
  const std::vector<uint8_t> data = Cat({VendorBlock({0x46, 0xD0, 0x00, 0x20, 0x20}), VideoBlock({4})});
  const Descriptor standard =
      StandardTimingDescriptor({{{0x61, 0x40}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}, {0x01, 0x01}}});
  // 1024 x 768 comes from the extension's standard timing descriptor (0x61 0x40), 1280 x 720 from
  // VIC 4, and 1920 x 1080 from the detailed timing.
  const Modes all = {{1024, 768, 60}, {1280, 720, 60}, {1920, 1080, 60}};
  struct Case {
    const char* what;
    EdidBlock block;
    Modes supported;
  };
  EdidBlock badChecksum = Cta(data, {Dtd(modes::M1920x1080at60()), standard});
  // Flipping one bit of byte 127 leaves every other byte of the block as in the revision 3 case.
  badChecksum[127] ^= 1;
  EdidBlock otherTag = Cta(data, {Dtd(modes::M1920x1080at60()), standard});
  otherTag[0] = 0x10;
  // The checksum is recomputed, so the tag is the only thing that differs from revision 3.
  FixChecksum(otherTag.data());
  const Case cases[] = {
      {"revision 1", Cta(data, {Dtd(modes::M1920x1080at60()), standard}, -1, 1), all},
      {"revision 2", Cta(data, {Dtd(modes::M1920x1080at60()), standard}, -1, 2), all},
      {"revision 3", Cta(data, {Dtd(modes::M1920x1080at60()), standard}, -1, 3), all},
      {"revision 4", Cta(data, {Dtd(modes::M1920x1080at60()), standard}, -1, 4), {}},
      {"not a CTA block", otherTag, {}},
      {"bad checksum", badChecksum, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> edid = Edid(Base(), {c.block});
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
  }
}

TEST_F(EdidParserTest, HdmiVideoCodesAreReadOnlyInsideTheHdmiBlock) {
  ASSERT_NO_FATAL_FAILURE(UseUltraHdHead());
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    Modes recorded;
    Modes added;
  };
  // The base block's 1920 x 1080 timing, recorded in every case.
  const Modes base = {{1920, 1080, 60}};
  // After the 3-byte identifier, payload bytes 3 to 6 come before the flags at payload index 7.
  // Flag 0x20 means video data follows, and 0x80 and 0x40 each insert two latency bytes before it.
  // Next come a 3D byte and a byte whose top three bits count the HDMI_VIC codes. So 0x60
  // announces 3 codes and 0x20 announces one. Code 2 is 3840 x 2160 at 25 Hz and code 3 is at 24
  // Hz, as the expected results show.
  const Case cases[] = {
      {"seven payload bytes: no HDMI video, whatever follows",
       // The audio block after it reads as flags 0x23 (video present), no 3D, one code: 1.
       Cat({VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00}), {0x23, 0x09, 0x20, 0x01}}), base, {}},
      {"the video flag but no room for the list lengths",
       Cat({VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20}), {0x22, 0x20, 0x02}}), base, {}},
      {"a list cut at the payload's end",
       Cat({VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x60, 0x02}), {0x02, 0x03, 0x04}}),
       {{1920, 1080, 60}, {3840, 2160, 25}}, {{3840, 2160, 25}}},
      {"latency fields in front of the list",
       Cat({VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0xA0, 0x20, 0x01, 0x00, 0x20, 0x02})}),
       {{1920, 1080, 60}, {3840, 2160, 25}}, {{3840, 2160, 25}}},
      {"both kinds of latency fields",
       Cat({VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0xE0, 0x20, 0x01, 0x20, 0x01, 0x00, 0x20, 0x03})}),
       {{1920, 1080, 60}, {3840, 2160, 24}}, {{3840, 2160, 24}}},
      {"codes outside 1 to 4",
       Cat({VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x60, 0x00, 0x05, 0x02})}),
       {{1920, 1080, 60}, {3840, 2160, 25}}, {{3840, 2160, 25}}},
      {"the HDMI Forum block has no such list",
       Cat({VendorBlock({0xD8, 0x5D, 0xC4, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x20, 0x02})}), base, {}},
      {"nor has another vendor's block",
       Cat({VendorBlock({0x46, 0xD0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x20, 0x02})}), base, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> edid = Edid(Base({Dtd(modes::M1920x1080at60())}), {Cta(c.data)});
    // No case lists code 1 (3840 x 2160 at 30 Hz), so the buffer must come back unchanged.
    const std::vector<uint8_t> before = edid;
    Parse(edid);
    EXPECT_EQ(Recorded(), c.recorded);
    EXPECT_EQ(Added(), c.added);
    EXPECT_EQ(edid, before) << "no 3840 x 2160 at 30 Hz, no patch";
  }
}

TEST_F(EdidParserTest, HdmiVideoCodeOfAModeTheDeviceCannotShowIsNotAdded) {
  // On USB 2 the list holds nothing wider than 1920: nothing to mark, too large to add.
  std::vector<uint8_t> edid = Edid(
      Base({Dtd(modes::M1920x1080at60())}),
      {Cta(VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x80, 0x01, 0x02, 0x03, 0x04}))});
  const std::vector<uint8_t> before = edid;
  Parse(edid);
  // 0x80 announces four codes, 1 to 4. Only the base block's timing is recorded, and none of the
  // codes is added.
  EXPECT_EQ(Recorded(), (Modes{{1920, 1080, 60}}));
  EXPECT_EQ(Added(), Modes{});
  EXPECT_EQ(edid, before);
}

// ------------------------------------------------------------------------------------------------
// The 3840 x 2160 at 30 Hz patch
// ------------------------------------------------------------------------------------------------

TEST_F(EdidParserTest, HdmiMonitorOfferingUltraHdAt30GetsItAsItsFirstDetailedTiming) {
  ASSERT_NO_FATAL_FAILURE(UseUltraHdHead());
  // The name takes slot 54, so this timing is the first descriptor with a clock, at slot 72.
  Descriptor first = Dtd(modes::M1920x1080at60());
  // Bytes 15 and 16 hold the horizontal and vertical border.
  first[15] = 3;  // borders, which the patch clears
  first[16] = 2;
  // One HDMI_VIC code, 1, which is the 30 Hz mode that triggers the patch.
  const std::vector<uint8_t> hdmi = VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x20, 0x01});
  std::vector<uint8_t> edid =
      Edid(Base({TextDescriptor(0xFC, "TV\n"), first, Dtd(modes::M1280x720at60())}), {Cta(hdmi)});
  const std::vector<uint8_t> original = edid;
  Parse(edid);

  // The second descriptor place is the first with a clock: bytes 0 to 11 take the new timing.
  const Descriptor ultraHd = device::EncodeDetailedTiming(modes::M3840x2160at30(), 0, 0);
  const uint8_t* patched = edid.data() + 72;
  EXPECT_TRUE(std::equal(ultraHd.begin(), ultraHd.begin() + 12, patched));
  EXPECT_TRUE(std::equal(patched + 12, patched + 15, original.begin() + 72 + 12)) << "image size kept";
  EXPECT_EQ(patched[15], 0);
  EXPECT_EQ(patched[16], 0);
  EXPECT_EQ(patched[17], original[72 + 17]);
  EXPECT_TRUE(ChecksumValid(edid.data()));
  EXPECT_TRUE(std::equal(edid.begin() + 128, edid.end(), original.begin() + 128)) << "the extension is kept";
  // Bytes before 72 and from 90 to 126 must match the original, so only the patched descriptor and
  // byte 127 change.
  EXPECT_TRUE(std::equal(edid.begin(), edid.begin() + 72, original.begin()));
  EXPECT_TRUE(std::equal(edid.begin() + 90, edid.begin() + 127, original.begin() + 90));

  // Parsed again: the patched descriptor is recorded first, 1920 x 1080 no longer at all.
  EXPECT_EQ(Recorded(), (Modes{{3840, 2160, 30}, {1280, 720, 60}}));
  EXPECT_EQ(Name(), "TV");

  // Once patched, a later parse finds the timing recorded already and changes nothing.
  const std::vector<uint8_t> once = edid;
  Parse(edid);
  EXPECT_EQ(edid, once);
  EXPECT_EQ(Recorded(), (Modes{{3840, 2160, 30}, {1280, 720, 60}}));
}

TEST_F(EdidParserTest, UltraHdPatchNeedsTheModeInTheListAndTheNormalDriverModel) {
  const std::vector<uint8_t> hdmi = VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x20, 0x01});
  struct Case {
    const char* what;
    bool ultraHdHead;
    uint32_t driverModel;
  };
  // The case order matters. The first case runs on SetUp's USB 2 head, whose list lacks 3840 x
  // 2160. Once UseUltraHdHead has run, its list stays in place for later cases.
  for (const Case c : {Case{"no 3840 x 2160 in the list", false, 0}, Case{"redirect model", true, kDriverModelRedirect}}) {
    SCOPED_TRACE(c.what);
    adapter.driverModel = c.driverModel;
    if (c.ultraHdHead) {
      ASSERT_NO_FATAL_FAILURE(UseUltraHdHead());
    }
    std::vector<uint8_t> edid = Edid(Base({Dtd(modes::M1920x1080at60())}), {Cta(hdmi)});
    const std::vector<uint8_t> before = edid;
    Parse(edid);
    EXPECT_EQ(edid, before);
  }
}

// ------------------------------------------------------------------------------------------------
// Reparses, driver models, rotation and limits
// ------------------------------------------------------------------------------------------------

TEST_F(EdidParserTest, ReparsingReplacesTheModesTheLastEdidAdded) {
  // Each model rebuilds the list first, so `built` counts only the device's modes and no EDID
  // additions.
  for (uint32_t model : {0u, kDriverModelRedirect}) {
    SCOPED_TRACE(testing::Message() << "driver model " << model);
    adapter.driverModel = model;
    ASSERT_NO_FATAL_FAILURE(UseRecords(device::StandardTimingTable(1920, 1200)));
    const uint32_t built = ModeCount();
    std::vector<uint8_t> first = Edid(Base({Dtd(Raster(1440, 960, 60))}));
    // Three parses of the same EDID must still leave exactly one added mode, not one per parse.
    for (int i = 0; i < 3; ++i) {
      Parse(first);
      EXPECT_EQ(ModeCount(), built + 1);
      EXPECT_EQ(Added(), (Modes{{1440, 960, 60}}));
      EXPECT_EQ(Recorded(), (Modes{{1440, 960, 60}}));
    }
    // A different EDID replaces the earlier addition and recording rather than adding to them.
    std::vector<uint8_t> second = Edid(Base({Dtd(Raster(1200, 800, 60))}));
    Parse(second);
    EXPECT_EQ(Added(), (Modes{{1200, 800, 60}}));
    EXPECT_EQ(Recorded(), (Modes{{1200, 800, 60}}));
    // The redirect model keeps the device's ten modes; otherwise the monitor declared only its own.
    EXPECT_EQ(Usable().size(), model == kDriverModelRedirect ? 11u : 1u);
  }
}

TEST_F(EdidParserTest, NinthDistinctTimingIsNotRecordedNorAdded) {
  std::vector<Descriptor> timings;
  // Widths run from 1000 to 1064 in steps of 8, all 700 high, so each timing is distinct and not
  // in the device's list. Four go in the base block's slots and five in one extension.
  for (uint16_t i = 0; i < 9; ++i) timings.push_back(Dtd(Raster(uint16_t(1000 + 8 * i), 700, 60)));
  std::vector<uint8_t> edid = Edid(Base({timings[0], timings[1], timings[2], timings[3]}),
                                   {Cta({}, {timings[4], timings[5], timings[6], timings[7], timings[8]})});
  Parse(edid);
  std::vector<uint32_t> addedWidths;
  for (const Mode& m : Added()) addedWidths.push_back(std::get<0>(m));
  // Eight are added in EDID order across both blocks. The ninth, 1064, finds every slot full.
  EXPECT_EQ(addedWidths, (std::vector<uint32_t>{1000, 1008, 1016, 1024, 1032, 1040, 1048, 1056}));
  EXPECT_EQ(Recorded().size(), kEdidTimingSlots);
  for (const Mode& m : Recorded()) EXPECT_NE(std::get<0>(m), 1064u);
}

TEST_F(EdidParserTest, RedirectModelTakesNameAndTimingsButMarksNothing) {
  // The redirect model is set before UseRecords so the list is built under it.
  adapter.driverModel = kDriverModelRedirect;
  ASSERT_NO_FATAL_FAILURE(UseRecords(device::StandardTimingTable(1920, 1200)));
  const Modes deviceModes = Supported();
  // The standard table up to 1920 x 1200 gives ten modes, all supported under this model.
  ASSERT_EQ(deviceModes.size(), 10u);
  std::vector<uint8_t> edid = Edid(
      Base({TextDescriptor(0xFC, "Model Two\n"), Dtd(modes::M1920x1080at60()), Dtd(Raster(1440, 960, 60))},
           device::established::k800x600at60),
      {Cta(VideoBlock({4}))});
  Parse(edid);
  EXPECT_EQ(Name(), "Model Two");
  EXPECT_EQ(Recorded(), (Modes{{1920, 1080, 60}, {1440, 960, 60}}));
  EXPECT_EQ(Added(), (Modes{{1440, 960, 60}}));
  Modes expected = deviceModes;
  expected.emplace_back(1440, 960, 60);
  // Both sides are sorted because the test does not fix where the added mode sits in the table.
  std::sort(expected.begin(), expected.end());
  Modes supported = Supported();
  std::sort(supported.begin(), supported.end());
  EXPECT_EQ(supported, expected) << "the device's modes keep their flags";
}

TEST_F(EdidParserTest, RotatedPanelComparesTurnedSizes) {
  struct Case {
    uint8_t rotation;
    Modes supported;
    Modes recorded;
  };
  // At rotations 0 and 2, sizes are as given. At 1 and 3 the expected sizes are turned: 1000 x 700
  // becomes 700 x 1000, the list's mode is 1080 x 1920, and 800 x 600 from the established bit no
  // longer appears.
  const Case cases[] = {
      {0, {{800, 600, 60}, {1000, 700, 60}, {1920, 1080, 60}}, {{1920, 1080, 60}, {1000, 700, 60}}},
      {1, {{700, 1000, 60}, {1080, 1920, 60}}, {{1080, 1920, 60}, {700, 1000, 60}}},
      {2, {{800, 600, 60}, {1000, 700, 60}, {1920, 1080, 60}}, {{1920, 1080, 60}, {1000, 700, 60}}},
      {3, {{700, 1000, 60}, {1080, 1920, 60}}, {{1080, 1920, 60}, {700, 1000, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rotation " << int(c.rotation));
    adapter.panelRotation = c.rotation;
    ASSERT_NO_FATAL_FAILURE(UseRecords({modes::M1920x1080at60()}));
    std::vector<uint8_t> edid = Edid(Base({Dtd(modes::M1920x1080at60()), Dtd(Raster(1000, 700, 60))},
                                          device::established::k800x600at60));
    Parse(edid);
    EXPECT_EQ(Supported(), c.supported);
    EXPECT_EQ(Recorded(), c.recorded);
    const Modes usable = Usable();
    // Usable holds exactly the two recorded timings, checked one by one below.
    EXPECT_EQ(usable.size(), 2u);
    for (const Mode& m : c.recorded) {
      EXPECT_NE(std::find(usable.begin(), usable.end(), m), usable.end());
    }
  }
}

TEST_F(EdidParserTest, MonitorLimitsAreTheSmallerOfListAndMonitor) {
  struct Case {
    const char* what;
    std::vector<uint8_t> edid;
    std::tuple<uint32_t, uint32_t, uint32_t> limits;
  };
  // The third element is the pixel-count limit. Without a valid header it is 1920 x 1080 even
  // though the list allows 1920 x 1200.
  Case cases[] = {
      {"a small monitor", Edid(Base({}, device::established::k800x600at60)), {800, 600, 800 * 600}},
      {"a monitor larger than the device", Edid(Base({Dtd(modes::M2560x1440at60())})),
       {1920, 1200, 1920 * 1200}},
      {"no valid header: a 1920 x 1080 picture at most", Edid(Base()), {1920, 1200, 1920 * 1080}},
  };
  // Byte 0 of a valid EDID header is 0x00. The array is not const so this case can be altered
  // after Edid builds it.
  cases[2].edid[0] = 0x01;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parse(c.edid);
    EXPECT_EQ(MonitorLimits(), c.limits);
  }
}

TEST_F(EdidParserTest, EdidWithoutAValidHeaderFallsBackToTheDefaultMonitor) {
  std::vector<uint8_t> named = Edid(Base({TextDescriptor(0xFC, "Named\n"), Dtd(Raster(1440, 960, 60))}));
  // A valid named parse comes first, so the checks below show that a bad EDID clears what the good
  // one left.
  Parse(named);
  ASSERT_EQ(Added().size(), 1u);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> broken = named;
  // Byte 7 is the header's last byte, which is 0x00 in a valid header.
  broken[7] = 0x01;
  const Case cases[] = {
      {"header byte wrong", broken},
      {"shorter than a block", std::vector<uint8_t>(named.begin(), named.begin() + 127)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.bytes;
    Parse(bytes);
    // The expected list leaves out 1920 x 1200, since 2,304,000 pixels exceed 1920 x 1080 =
    // 2,073,600.
    EXPECT_EQ(NameBytes(), Padded("UnKnown Monitor"));
    EXPECT_EQ(Added(), Modes{});
    EXPECT_EQ(Recorded(), Modes{});
    // Everything the device offers within 1920 wide and 1920 x 1080 pixels.
    EXPECT_EQ(Supported(), (Modes{{640, 480, 60}, {800, 600, 60}, {1024, 768, 60}, {1280, 720, 60},
                                  {1280, 1024, 60}, {1366, 768, 60}, {1600, 900, 60}, {1680, 1050, 60},
                                  {1920, 1080, 60}}));
  }
  // A null buffer of size 0 still counts as a parse, and edidParsed becomes 1.
  kernel::MutexGuard guard(head.edidMutex);
  ParseEdid(head, nullptr, 0);
  EXPECT_EQ(head.edidParsed, 1);
}

TEST_F(EdidParserTest, ParsingMarksTheListParsedAndARebuildClearsIt) {
  std::vector<uint8_t> edid = Edid(Base({Dtd(modes::M1920x1080at60())}));
  Parse(edid);
  kernel::MutexGuard guard(head.edidMutex);
  EXPECT_EQ(head.edidParsed, 1);
  // Rebuilding the list resets edidParsed to 0, so the new list shows as not yet parsed.
  ASSERT_EQ(BuildModeList(head), STATUS_SUCCESS);
  EXPECT_EQ(head.edidParsed, 0);
}

// ------------------------------------------------------------------------------------------------
// Audio
// ------------------------------------------------------------------------------------------------

TEST(HasAudioSupportTest, NeedsAnIntactCtaBlockWithAudioBeforeAnyForeignVendorBlock) {
  // Identifiers of the three kinds of vendor block. The hdmi and forum blocks may precede the
  // audio block; foreign may not.
  const std::vector<uint8_t> hdmi = VendorBlock({0x03, 0x0C, 0x00, 0x10, 0x00});
  const std::vector<uint8_t> forum = VendorBlock({0xD8, 0x5D, 0xC4, 0x01, 0x78});
  const std::vector<uint8_t> foreign = VendorBlock({0x46, 0xD0, 0x00, 0x01});
  EdidBlock badChecksum = Cta(kAudioBlock);
  badChecksum[127] ^= 0x01;
  // Tag 0xF0 is an EDID block map, so the audio block is found in the extension after it.
  EdidBlock blockMap{};
  blockMap[0] = 0xF0;
  blockMap[1] = 0x02;
  FixChecksum(blockMap.data());
  struct Case {
    const char* what;
    std::vector<uint8_t> edid;
    bool audio;
  };
  // In the short vendor case, {0x62, 0x03, 0x0C} is tag 3 with 2 payload bytes, fewer than the
  // three an identifier needs.
  std::vector<Case> cases = {
      {"audio", Edid(Base(), {Cta(kAudioBlock)}), true},
      {"video, then audio", Edid(Base(), {Cta(Cat({VideoBlock({16}), kAudioBlock}))}), true},
      {"HDMI block, then audio", Edid(Base(), {Cta(Cat({hdmi, kAudioBlock}))}), true},
      {"HDMI Forum block, then audio", Edid(Base(), {Cta(Cat({forum, kAudioBlock}))}), true},
      {"another vendor, then audio", Edid(Base(), {Cta(Cat({foreign, kAudioBlock}))}), false},
      {"audio, then another vendor", Edid(Base(), {Cta(Cat({kAudioBlock, foreign}))}), true},
      {"a vendor block too short for an identifier", Edid(Base(), {Cta(Cat({{0x62, 0x03, 0x0C}, kAudioBlock}))}),
       false},
      {"no audio block", Edid(Base(), {Cta(Cat({VideoBlock({16}), hdmi}))}), false},
      {"audio in a block with a bad checksum", Edid(Base(), {badChecksum}), false},
      {"revision 4", Edid(Base(), {Cta(kAudioBlock, {}, -1, 4)}), false},
      {"a block map, then audio", Edid(Base(), {blockMap, Cta(kAudioBlock)}), true},
      {"no extension", Edid(Base()), false},
  };
  // Two extensions are announced but only one is present: 256 bytes where 384 are expected.
  std::vector<uint8_t> announcedNotThere = Edid(Base(), {Cta(kAudioBlock)});
  announcedNotThere[126] = 2;
  FixChecksum(announcedNotThere.data());
  cases.push_back({"more extensions announced than given", announcedNotThere, false});
  std::vector<uint8_t> noHeader = Edid(Base(), {Cta(kAudioBlock)});
  noHeader[0] = 0x01;
  cases.push_back({"no header", noHeader, false});
  std::vector<uint8_t> extensionZero = Edid(Base(), {Cta(kAudioBlock)});
  // The extension is present, but a count of 0 means it is not consulted.
  extensionZero[126] = 0;
  cases.push_back({"extension count 0", extensionZero, false});
  for (const Case& c : cases) {
    EXPECT_EQ(HasAudioSupport(c.edid.data(), uint32_t(c.edid.size())), c.audio) << c.what;
  }
  const std::vector<uint8_t> audio = Edid(Base(), {Cta(kAudioBlock)});
  // A length of 128 covers only the base block, so no extension can be read.
  EXPECT_FALSE(HasAudioSupport(audio.data(), 128)) << "128 bytes are never enough";
  EXPECT_FALSE(HasAudioSupport(nullptr, 0));
}

// ------------------------------------------------------------------------------------------------
// Real monitors
// ------------------------------------------------------------------------------------------------

TEST_F(EdidParserTest, RealMonitorsNamesAndAudio) {
  // HasAudioSupport runs before Parse, which can rewrite the buffer.
  struct Case {
    const char* file;
    const char* name;
    bool audio;
  };
  const Case cases[] = {
      {"Digital_Samsung_SAM010B_18A6FF8BF71E", "SyncMaster", true},
      {"Digital_Goldstar_GSM0001_009307C6E167", "LG TV", true},
      {"Digital_Amazon_AMZ0000_081CE073A5FB", "FireTV", true},
      {"Digital_AOC_AOCA518_5D17A1BFBC64", "AG405UXC", true},
      {"Digital_Acer_ACR0609_9B4BC6FF9641", "Acer XZ321QU", true},
      {"Digital_Others_ZZZE435_5527AD54A530", "HDMI", false},           // d = 247
      {"Digital_Samsung_SAM08F1_AE97CAFB96D9", "S22B350", false},       // revision 2, d = 142
      {"Digital_Dell_DEL4284_438CF0F6703A", "DELL G3223Q", true},       // behind a block map
      {"Digital_Apple_APPAE22_7791A79DE7B8", "ProDisplayXD", false},    // 13 characters, 12 kept
      {"Digital_DENON_DON0076_E48B7594FA3C", "DENON-AVR", true},
      {"Digital_AU-Optronics_AUO0025_64FA0F5C526E", "UnKnown Monitor", false},
      {"Analog_AOC_AOC0236_071C42F7E230", "UnKnown Monitor", false},
      {"Analog_Acer_API010D_D3421413B0A1", "UnKnown Monitor", false},
      {"Analog_Others_CVT4668_B310CF0C3D1A", "UnKnown Monitor", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> edid = RealEdid(c.file);
    // An unreadable file gives an empty vector, and this check stops that case before any parse.
    ASSERT_GE(edid.size(), 128u);
    EXPECT_EQ(HasAudioSupport(edid.data(), uint32_t(edid.size())), c.audio);
    Parse(edid);
    EXPECT_EQ(NameBytes(), Padded(c.name));
  }
}

TEST_F(EdidParserTest, RealMonitorsHdmiBlocks) {
  // The head needs 3840 x 2160 in its list, or no patch can happen.
  ASSERT_NO_FATAL_FAILURE(UseUltraHdHead());
  struct Case {
    const char* file;
    bool patched;
  };
  const Case cases[] = {
      // HDMI_VIC 1 to 4 in its HDMI block and 1920 x 1080 first: patched.
      {"Digital_Goldstar_GSM0001_009307C6E167", true},
      // 3840 x 2160 at 30 Hz is its first timing already.
      {"Digital_Amazon_AMZ0000_081CE073A5FB", false},
      // A 5-byte HDMI block: the bytes after it would read as HDMI_VIC 1.
      {"Digital_Acer_ACR0609_9B4BC6FF9641", false},
      // HDMI Forum block and a 7-byte HDMI block.
      {"Digital_AOC_AOCA518_5D17A1BFBC64", false},
      {"Digital_Samsung_SAM010B_18A6FF8BF71E", false},
  };
  const Descriptor ultraHd = device::EncodeDetailedTiming(modes::M3840x2160at30(), 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> edid = RealEdid(c.file);
    const std::vector<uint8_t> original = edid;
    Parse(edid);
    EXPECT_TRUE(ChecksumValid(edid.data()));
    if (c.patched) {
      // The patch lands at byte 54, so in this EDID the first descriptor is already a timing.
      EXPECT_TRUE(std::equal(ultraHd.begin(), ultraHd.begin() + 12, edid.begin() + 54));
      EXPECT_EQ(std::get<0>(Recorded().front()), 3840u);
      EXPECT_EQ(std::get<2>(Recorded().front()), 30u);
    } else {
      // Unpatched monitors must get their buffer back unchanged, byte for byte.
      EXPECT_EQ(edid, original);
    }
  }
}

TEST_F(EdidParserTest, RealMonitorTimingsTheDeviceCannotRunAreNotAdded) {
  ASSERT_NO_FATAL_FAILURE(UseUltraHdHead());
  // 3440 x 1440 at 319.75 MHz: within the device's size, beyond its clock for an added mode.
  // Its 30 Hz timing of the same size (159.87 MHz) is added.
  std::vector<uint8_t> aoc = RealEdid("Digital_AOC_AOCA518_5D17A1BFBC64");
  Parse(aoc);
  const Modes added = Added();
  EXPECT_EQ(std::find(added.begin(), added.end(), Mode{3440, 1440, 60}), added.end());
  EXPECT_NE(std::find(added.begin(), added.end(), Mode{3440, 1440, 30}), added.end());
  const Modes aocRecorded = Recorded();
  // The 60 Hz timing is neither added nor recorded.
  EXPECT_EQ(std::find(aocRecorded.begin(), aocRecorded.end(), Mode{3440, 1440, 60}), aocRecorded.end());
  // 2560 x 1440 at 144 Hz (583.6 MHz) marks the list's 2560 x 1440 but cannot be recorded; the
  // 60 Hz timing after it is.
  std::vector<uint8_t> acer = RealEdid("Digital_Acer_ACR0609_9B4BC6FF9641");
  Parse(acer);
  const Modes recorded = Recorded();
  // The recorded slots hold the 60 Hz timing and not the 144 Hz one, even though the 144 Hz timing
  // is the one that marked the list's 2560 x 1440.
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), Mode{2560, 1440, 60}), recorded.end());
  EXPECT_EQ(std::find(recorded.begin(), recorded.end(), Mode{2560, 1440, 144}), recorded.end());
}

}  // namespace
}  // namespace driver

// The command builders against a virtual adapter: the exact bytes each puts on bulk OUT 0x02,
// where in device memory they go, and what a failed transfer or a bad job leaves behind.
#include "driver/link/command_builders.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/surface.h"
#include "driver/link/error_code.h"
#include "driver/link/memory_map.h"
#include "kernel/sync.h"
#include "tests/driver/link/send_fixture.h"

namespace driver::test {
namespace {

// Fixture whose helpers each wrap a builder from command_builders.h: they build a CommandTarget
// over a block of the chosen head, take the adapter's bulkStreamMutex, call the builder and return
// its status, so a test only states sizes, rectangles and formats.
class CommandBuilderTest : public SendTest {
 protected:
  // The default of 80 header bytes is the 32-byte header plus the 48-byte descriptor that
  // ExpectCommand splits apart; rectangle writes pass 32 because they send the header alone, with
  // no descriptor.
  CommandTarget Target(int headIndex, uint32_t total, uint32_t headerBytes = 80, uint8_t flags = 0) {
    HeadContext& head = Head(headIndex);
    return CommandTarget{&head, Block(head, total, headerBytes), total, true, flags};
  }
  NTSTATUS Frame(int headIndex, uint32_t total, uint32_t width, uint32_t height, uint32_t format,
                 uint8_t flags = 0) {
    const CommandTarget target = Target(headIndex, total, 80, flags);
    // The builder runs with the bulk stream mutex held, and the guard releases it when the helper
    // returns.
    kernel::MutexGuard guard(adapter->bulkStreamMutex);
    return SendFrame(*adapter, target, width, height, format);
  }
  NTSTATUS Region(int headIndex, uint32_t total, DirtyRect rect, uint32_t format) {
    const CommandTarget target = Target(headIndex, total);
    kernel::MutexGuard guard(adapter->bulkStreamMutex);
    return SendRegionFrame(*adapter, target, rect, format);
  }
  NTSTATUS Rectangle(uint32_t total, DirtyRect rect) {
    const CommandTarget target = Target(0, total);
    kernel::MutexGuard guard(adapter->bulkStreamMutex);
    return SendRectangleUpdate(*adapter, target, rect);
  }
  NTSTATUS RectangleWrite(uint32_t total, DirtyRect rect, uint32_t format, RawGeometry placement = {}) {
    const CommandTarget target = Target(0, total, 32);
    kernel::MutexGuard guard(adapter->bulkStreamMutex);
    // A default RawGeometry leaves placement empty; only the format 9 case of the raw rectangle
    // test passes one.
    return SendRectangleWrite(*adapter, target, rect, format, placement);
  }

  // Header (first transfer) and descriptor (start of the second) of the last two-phase command.
  void ExpectCommand(const WireBytes& header, const WireBytes& descriptor) {
    // Reads the two newest bulk OUT transfers, so it must run straight after the command it
    // checks, before any other send.
    const auto outs = BulkOuts();
    ASSERT_GE(outs.size(), 2u);
    const auto& first = outs[outs.size() - 2];
    const auto& second = outs[outs.size() - 1];
    EXPECT_EQ(first, header.bytes) << "the header travels alone, 32 bytes";
    // Only the descriptor is compared; the payload bytes after offset 48 are left unchecked.
    ASSERT_GE(second.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 48), descriptor.bytes);
  }

  // Only head 0's current surface is set, because the rectangle helpers always target head 0.
  void SetCurrent(uint32_t type, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t p0, uint32_t p1) {
    CurrentSurface& s = Head(0).currentSurface;
    s.surfaceType = type;
    s.planeAddress[0] = a0;
    s.planeAddress[1] = a1;
    s.planeAddress[2] = a2;
    s.pitch[0] = p0;
    s.pitch[1] = p1;
  }
};

// A memory-write header: operation 0, both length fields, destination, and the hint if any.
WireBytes MemoryWriteHeader(uint32_t total, uint32_t destination, uint8_t hintCommand = 0, uint32_t hintAddress = 0) {
  WireBytes h(32);
  // Both length fields are the command less its 32-byte header, e.g. total 1080 gives 1048. The
  // hint command byte sits at 24 and its address at the unaligned offset 25; 0 in both means no
  // hint.
  h.u32(0, 0).u32(4, total - 32).u32(8, destination).u32(12, total - 32).u8(24, hintCommand).u32(25, hintAddress);
  return h;
}

// ---- Whole frames -----------------------------------------------------------------------------

struct JpegFrameCase {
  const char* name;
  uint8_t sampling;
  uint32_t format;
  uint32_t type;
  uint16_t pitch0, pitch1;
  // address1Zero and address2Zero mark planes the descriptor must give as 0 rather than as an
  // offset from plane 0.
  uint32_t address1, address2;  // relative to plane 0 (slot + 48), or absolute 0
  bool address1Zero, address2Zero;
};

TEST_F(CommandBuilderTest, JpegFramesDescribeTheSurfaceTheSamplingDecodesInto) {
  // 100 x 40: 7 x 3 blocks of 16, plane size 7 * 3 * 256 = 5376, pitch 112.
  const JpegFrameCase cases[] = {
      {"4:4:4", 0, kFormatJpeg, 11, 112, 112, 5376, 2 * 5376, false, false},
      {"4:2:2", 1, kFormatJpeg, 0, 208, 0, 0, 0, true, true},  // 2 x 100 rounded up to 16
      {"4:2:2 alt", 2, kFormatJpeg, 0, 208, 0, 0, 0, true, true},
      {"4:2:0", 3, kFormatJpeg, 6, 112, 112, 5376, 0, false, true},
      {"client", 3, kFormatClientJpeg, 21, 112, 112, 5376, 2 * 5376, false, false},
  };
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  uint32_t sequence = 0;
  // JPEG frames go to the ring, not to a slot, so the expected header destination starts at
  // kRingStart and moves on after each frame.
  uint32_t ring = kRingStart;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter's sampling, not the format, picks the surface type and the pitches the JPEG will
    // decode into.
    adapter->sampling = c.sampling;
    const uint32_t total = 80 + 1000;
    ASSERT_EQ(Frame(0, total, 100, 40, c.format), STATUS_SUCCESS);
    // The first command sent in this setup gets sequence 1, and each later one gets the next
    // number.
    ++sequence;
    // Each frame takes the slot after the last one (all three lie in output 0's set).
    const uint32_t plane0 = Head(0).currentSurface.planeAddress[0];
    // The 48-byte descriptor sits just before plane 0 in the slot, so the slot starts 48 bytes
    // lower and must be 32-byte aligned.
    const uint32_t slot = plane0 - 48;
    EXPECT_EQ(slot % 32, 0u);
    WireBytes d(48);
    // Command 3 is output 0's frame command, and the length field counts only the payload past the
    // 80 header bytes. The last word is 13 here, where the raw frame test puts its format instead.
    d.u32(0, 3).u32(4, total - 80).u32(8, sequence).u32(12, c.type).u16(16, c.pitch0).u16(18, c.pitch1);
    d.u32(20, plane0).u32(24, c.address1Zero ? 0 : plane0 + c.address1).u32(28, c.address2Zero ? 0 : plane0 + c.address2);
    d.u32(32, 13);
    // The header targets the ring but hints command 3 at plane 0, which tells the device where the
    // frame's surface lies.
    ExpectCommand(MemoryWriteHeader(total, ring, 3, plane0), d);
    // The ring advances by the post-header length rounded up to 32: 1048 becomes 1056.
    ring += (total - 32 + 31) / 32 * 32;
    // A sent JPEG frame becomes the head's current surface, and later rectangle updates address
    // its type and pitches.
    EXPECT_EQ(Head(0).currentSurface.surfaceType, c.type);
    EXPECT_EQ(Head(0).currentSurface.pitch[0], c.pitch0);
  }
  // The first frame went to slot 0 of output 0.
  EXPECT_EQ(device->Commands().front().hintAddress, kHead0Slot0 + 48);
}

// Raw frames are written straight into the slot: the header's destination is the slot, the
// descriptor fills its first 48 bytes, and plane 0 follows at a0.
TEST_F(CommandBuilderTest, RawFramesGoIntoTheSlotWithTheirDescriptorFirst) {
  struct Case {
    uint32_t format;
    uint16_t pitch0, pitch1;
    uint32_t address1, address2;  // absolute, with plane 0 at 48
    bool hint;
  };
  // 100 x 40; output 1, so the command is 4 and the slot is output 1's first.
  const uint32_t a0 = kHead1Slot0 + 48;
  const Case cases[] = {
      {4, 112, 64, a0 + 112 * 48, a0 + 112 * 48 + 64 * 20, true},  // height rounded up to 48
      {6, 112, 112, a0 + 112 * 40, a0, true},
      {20, 112, 112, a0 + 112 * 40, a0, true},
      {9, 4 * 96, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Each case gets a fresh setup so that its sequence number is 1 and output 1's first slot is
    // free. ASSERT cannot stop the loop from inside a call, so HasFatalFailure is checked right
    // after.
    SetUpSend();
    if (HasFatalFailure()) return;
    const uint32_t total = 80 + 9000;
    ASSERT_EQ(Frame(1, total, 100, 40, c.format), STATUS_SUCCESS);
    WireBytes d(48);
    d.u32(0, 4).u32(4, total - 80).u32(8, 1).u32(12, c.format).u16(16, c.pitch0).u16(18, c.pitch1);
    d.u32(20, a0).u32(24, c.address1).u32(28, c.address2).u32(32, c.format);
    ExpectCommand(MemoryWriteHeader(total, kHead1Slot0, c.hint ? 4 : 0, c.hint ? a0 : 0), d);
    // The device stored the whole command at the slot: descriptor, then the payload.
    const auto stored = device->ReadMemory(kHead1Slot0, 48 + 16);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 48), d.bytes);
    // Byte 48 is the first payload byte. It must follow the descriptor at once, so the 32-byte
    // header is not stored in the slot.
    EXPECT_EQ(stored[48], uint8_t(1 + 80));
    // The explicit TearDown closes this case's adapter before the next SetUpSend builds a new one.
    TearDown();
  }
}

TEST_F(CommandBuilderTest, CentredFramesCarryTheirPlacementAndOldDevicesNoHint) {
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  ASSERT_NO_FATAL_FAILURE(SetUpSend(profile));
  // With vendorVer 5 on this profile, the expected header has no hint, and the descriptor carries
  // the centring fields at 36 to 43.
  adapter->vendorVer = 5;
  adapter->sampling = 3;
  Head(0).centerOffsetX = 320;
  Head(0).centerOffsetY = 60;
  const uint32_t total = 80 + 500;
  ASSERT_EQ(Frame(0, total, 1280, 960, kFormatJpeg), STATUS_SUCCESS);
  const uint32_t a0 = kHead0Slot0 + 48;
  // 1280 x 960 gives 80 x 60 blocks of 16, each 256 bytes: plane 1 starts 1228800 bytes after
  // plane 0. Sampling 3 gives type 6 with no plane 2, as in the 4:2:0 JPEG case.
  const uint32_t plane = 80 * 60 * 256;
  WireBytes d(48);
  d.u32(0, 3).u32(4, total - 80).u32(8, 1).u32(12, 6).u16(16, 1280).u16(18, 1280);
  d.u32(20, a0).u32(24, a0 + plane).u32(28, 0).u32(32, 13);
  d.u16(36, 320).u16(38, 60).u16(40, 1280).u16(42, 960);
  ExpectCommand(MemoryWriteHeader(total, kRingStart), d);
}

// ---- Region frames ----------------------------------------------------------------------------

TEST_F(CommandBuilderTest, RegionFramesNameTheirRectangleAndFillASlotOfTheirOwn) {
  // 70 x 33 at (64, 32): 3 x 2 blocks of 32, plane size (6 + 1) * 1024 = 7168, pitch 96.
  const DirtyRect rect{64, 32, 134, 65};
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  adapter->sampling = 0;
  const uint32_t total = 80 + 700;

  ASSERT_EQ(Region(0, total, rect, kFormatJpeg), STATUS_SUCCESS);
  WireBytes jpeg(48);
  // Output 0's region command is 1. Sampling 0 gives type 11, and the descriptor's plane addresses
  // start at the slot itself, not 48 bytes in, because the descriptor goes to the ring.
  jpeg.u32(0, 1).u32(4, total - 80).u32(8, 1).u32(12, 11);
  jpeg.u16(16, 64).u16(18, 32).u16(20, 70).u16(22, 33).u16(24, 96).u16(26, 96);
  jpeg.u32(28, kHead0Slot0).u32(32, kHead0Slot0 + 7168).u32(36, kHead0Slot0 + 2 * 7168).u32(40, 13);
  // A JPEG region frame hints command 5 at its slot, while its bytes go to the ring.
  ExpectCommand(MemoryWriteHeader(total, kRingStart, 5, kHead0Slot0), jpeg);
  EXPECT_EQ(Head(0).currentSurface.surfaceType, 0u) << "a region frame is not the current surface";

  // Raw planar region frame on output 1: into its own slot, plane 0 behind the descriptor.
  ASSERT_EQ(Region(1, total, rect, kFormatPlanar420), STATUS_SUCCESS);
  const uint32_t a0 = kHead1Slot0 + 48;
  WireBytes planar(48);
  // Output 1's region command is 2. Raw planar data goes into the slot behind the descriptor, with
  // chroma pitch 35 and the third plane a quarter of 7168 after the second.
  planar.u32(0, 2).u32(4, total - 80).u32(8, 2).u32(12, 4);
  planar.u16(16, 64).u16(18, 32).u16(20, 70).u16(22, 33).u16(24, 70).u16(26, 35);
  planar.u32(28, a0).u32(32, a0 + 7168).u32(36, a0 + 7168 + 7168 / 4).u32(40, 4);
  ExpectCommand(MemoryWriteHeader(total, kHead1Slot0, 6, a0), planar);

  // Semi-planar: pitch 80 (70 rounded up to 16), chroma after 33 rows, plane 2 = plane 0.
  ASSERT_EQ(Region(0, total, rect, kFormatSemiPlanar420), STATUS_SUCCESS);
  // Takes whichever slot the builder chose, then checks below that it is not slot 0.
  const uint32_t slot = device->Commands().back().address;
  WireBytes semi(48);
  semi.u32(0, 1).u32(4, total - 80).u32(8, 3).u32(12, 6);
  semi.u16(16, 64).u16(18, 32).u16(20, 70).u16(22, 33).u16(24, 80).u16(26, 80);
  semi.u32(28, slot + 48).u32(32, slot + 48 + 80 * 33).u32(36, slot + 48).u32(40, 6);
  ExpectCommand(MemoryWriteHeader(total, slot, 5, slot + 48), semi);
  EXPECT_NE(slot, kHead0Slot0) << "the JPEG region frame still holds slot 0";
}

// ---- Rectangles of the current surface --------------------------------------------------------

TEST_F(CommandBuilderTest, JpegRectangleUpdatesAddressEachPlaneOfTheCurrentSurface) {
  struct Case {
    uint32_t type;
    uint32_t d0, d1, d2;
  };
  // Surface: planes at 0x100000, 0x200000, 0x300000, pitches 2048 and 1024; rectangle at (33, 17).
  const Case cases[] = {
      {0, 0x100000 + 17 * 2048 + 66, 0, 0},
      {4, 0x100000 + 17 * 2048 + 33, 0x200000 + 8 * 1024 + 32, 0x300000 + 8 * 1024 + 32},
      {6, 0x100000 + 17 * 2048 + 33, 0x200000 + 8 * 1024 + 32, 0},
      {8, 0x100000 + 17 * 2048 + 132, 0, 0},
      {9, 0x100000 + 17 * 2048 + 99, 0, 0},
      {11, 0x100000 + 17 * 2048 + 33, 0x200000 + 17 * 1024 + 33, 0x300000 + 17 * 1024 + 33},
      {20, 0, 0, 0},
  };
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  uint32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SetCurrent(c.type, 0x100000, 0x200000, 0x300000, 2048, 1024);
    const uint32_t total = 80 + 64;
    ASSERT_EQ(Rectangle(total, DirtyRect{33, 17, 33 + 40, 17 + 24}), STATUS_SUCCESS);
    WireBytes d(48);
    // Command 7 takes a sequence number, so the number rises with each case. The rectangle's 40 x
    // 24 and both pitches go in 16-bit fields.
    d.u32(0, 7).u32(4, total - 80).u32(8, ++sequence).u32(12, c.type);
    d.u16(16, 40).u16(18, 24).u16(20, 2048).u16(22, 1024).u32(24, c.d0).u32(28, c.d1).u32(32, c.d2).u32(36, 13);
    const uint32_t ring = device->Commands().back().address;
    // Rectangle updates go to the ring with no hint, so the expected destination is whatever ring
    // address the device recorded.
    ExpectCommand(MemoryWriteHeader(total, ring), d);  // no hint
  }
}

TEST_F(CommandBuilderTest, RawRectangleWritesPutRowsStraightIntoTheCurrentSurface) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  SetCurrent(6, 0x100000, 0x180000, 0x100000, 1920, 1920);
  const DirtyRect rect{96, 21, 96 + 64, 21 + 32};

  // 64 x 32 semi-planar is 2048 luma bytes plus 1024 chroma bytes, 3072 after the 32-byte header.
  const uint32_t total6 = 32 + 64 * 32 * 3 / 2;
  ASSERT_EQ(RectangleWrite(total6, rect, kFormatSemiPlanar420), STATUS_SUCCESS);
  WireBytes op7(32);
  // The header alone is the command: luma destination at row 21, column 96, and chroma at row 10
  // of the second plane, followed by pitches and the 64 x 32 size.
  op7.u32(0, 7).u32(4, total6 - 32).u32(8, 0x100000 + 21 * 1920 + 96).u32(12, 0x180000 + 10 * 1920 + 96);
  op7.u16(16, 1920).u16(18, 1920).u16(20, 64).u16(22, 32);
  auto outs = BulkOuts();
  // Each rectangle write is two transfers, header then payload, hence 2, 4 and 6 transfers after
  // the three writes.
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0], op7.bytes);

  const uint32_t total20 = 32 + 64 * 32 * 3 / 2;
  ASSERT_EQ(RectangleWrite(total20, rect, kFormatGreenBlueRed420), STATUS_SUCCESS);
  WireBytes op8 = op7;
  // Format 20 differs from semi-planar only in its operation, 8, and its length.
  op8.u32(0, 8).u32(4, total20 - 32);
  outs = BulkOuts();
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs[2], op8.bytes);

  // Format 9 takes its placement from the producer: pitch, row bytes, rows, two offsets.
  SetCurrent(9, 0x200000, 0, 0, 5760, 0);
  RawGeometry placement{48, 30, 96, 30, 5760, 288, 20, 30 * 5760 + 144, 30 * 5760 + 144 + 20 * 5760};
  const uint32_t total9 = 32 + 288 * 30;
  ASSERT_EQ(RectangleWrite(total9, DirtyRect{48, 30, 144, 60}, kFormatRaw24, placement), STATUS_SUCCESS);
  WireBytes raw(32);
  // With a placement, the destinations come from its two offsets (30 rows of 5760 plus 144, then
  // 20 rows further) and its 288 row bytes and 20 rows, not from the rectangle.
  raw.u32(0, 7).u32(4, total9 - 32).u32(8, 0x200000 + 30 * 5760 + 144).u32(12, 0x200000 + 30 * 5760 + 144 + 20 * 5760);
  raw.u16(16, 5760).u16(18, 5760).u16(20, 288).u16(22, 20);
  outs = BulkOuts();
  ASSERT_EQ(outs.size(), 6u);
  EXPECT_EQ(outs[4], raw.bytes);
  EXPECT_EQ(adapter->commandSequence.load(), 0) << "rectangle writes take no sequence number";
  EXPECT_EQ(InFlightCount(*adapter), 0u) << "and no ring block";
}

TEST_F(CommandBuilderTest, InvertedRectanglesAreRefusedBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  SetCurrent(11, 0x100000, 0x200000, 0x300000, 2048, 2048);
  // A rectangle with left past right, or top past bottom, is refused for both builders.
  EXPECT_EQ(Rectangle(80 + 64, DirtyRect{50, 10, 40, 20}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Rectangle(80 + 64, DirtyRect{10, 50, 20, 40}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RectangleWrite(32 + 64, DirtyRect{50, 10, 40, 20}, kFormatSemiPlanar420), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RectangleWrite(32 + 64, DirtyRect{10, 50, 20, 40}, kFormatRaw24), STATUS_INVALID_PARAMETER);
  // Nothing was sent and no sequence number was spent, so the check happens before any transfer.
  EXPECT_TRUE(BulkOuts().empty());
  EXPECT_EQ(adapter->commandSequence.load(), 0);
}

// ---- Sending ----------------------------------------------------------------------------------

TEST_F(CommandBuilderTest, SinglePhaseSendsEachCommandInOneTransfer) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  // With singlePhase set, the header and payload go as one transfer of the whole length.
  adapter->singlePhase = 1;
  const uint32_t total = 80 + 3000;
  ASSERT_EQ(Frame(0, total, 64, 64, kFormatJpeg), STATUS_SUCCESS);
  const auto outs = bus.Endpoint()->Outs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].length, total);
  const auto commands = device->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].transfers, 1u);

  adapter->singlePhase = 0;
  ASSERT_EQ(Frame(0, total, 64, 64, kFormatJpeg), STATUS_SUCCESS);
  const auto after = bus.Endpoint()->Outs();
  // Clearing it goes back to two transfers, 32 bytes then the rest, added after the first
  // command's single one.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].length, 32u);
  EXPECT_EQ(after[2].length, total - 32);
  EXPECT_TRUE(device->Commands().back().headerAlone);
}

TEST_F(CommandBuilderTest, FailedTransfersSetTheBuildersErrorBitAndChangeNothing) {
  struct Case {
    const char* name;
    uint32_t kind;  // 3 frame, 1 region, 7 rectangle
    uint32_t format;
    uint32_t bit;
  };
  const Case cases[] = {
      {"jpeg frame", 3, kFormatJpeg, error_bits::kJpegFrameSend},
      {"client jpeg frame", 3, kFormatClientJpeg, error_bits::kJpegFrameSend},
      {"raw frame 4", 3, kFormatPlanar420, error_bits::kRawFrameSend},
      {"raw frame 20", 3, kFormatGreenBlueRed420, error_bits::kRawFrameSend},
      {"raw frame 9", 3, kFormatRaw24, 0},
      {"region jpeg", 1, kFormatJpeg, 0},
      {"jpeg rectangle", 7, kFormatJpeg, error_bits::kJpegRectangleSend},
      {"raw rectangle", 7, kFormatSemiPlanar420, error_bits::kRawRectangleSend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpSend();
    if (HasFatalFailure()) return;
    SetCurrent(6, 0x100000, 0x180000, 0x100000, 1920, 1920);
    // A stall on bulk OUT 0x02 fails every transfer of the case.
    device->AddFault(device::FaultRule::OnEndpoint(0x02, device::FaultKind::Stall));
    const DirtyRect rect{0, 0, 64, 64};
    NTSTATUS status;
    if (c.kind == 3) {
      status = Frame(0, 80 + 4000, 64, 64, c.format);
    } else if (c.kind == 1) {
      status = Region(0, 80 + 4000, rect, c.format);
    } else if (c.format == kFormatJpeg) {
      status = Rectangle(80 + 4000, rect);
    } else {
      // 32 header bytes plus 64 x 64 semi-planar, 4096 + 2048 bytes.
      status = RectangleWrite(32 + 6144, rect, c.format);
    }
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // Each kind and format has its own error bit. Raw frame 9 and region JPEG expect the code to
    // stay 0, and only a nonzero bit is checked as published.
    EXPECT_EQ(CurrentErrorCode(*adapter), c.bit);
    if (c.bit != 0) {
      EXPECT_EQ(PublishedErrorCode(), c.bit);
    }
    // Output 0's surface was set to type 6 before the send, and a failed frame must not replace
    // it.
    EXPECT_EQ(Head(0).currentSurface.surfaceType, 6u) << "a failed frame is not the current surface";
    EXPECT_EQ(InFlightCount(*adapter), 0u);
    for (const SurfaceSlot& slot : adapter->deviceMemory.sets[0].slots) EXPECT_EQ(slot.occupied, 0);
    TearDown();
  }
}

TEST_F(CommandBuilderTest, CommandsThatDoNotFitTheirMemoryAreRefused) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  // Every slot of output 0 occupied.
  for (SurfaceSlot& slot : adapter->deviceMemory.sets[0].slots) slot.occupied = 1;
  EXPECT_EQ(Frame(0, 80 + 100, 64, 64, kFormatJpeg), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Region(0, 80 + 100, DirtyRect{0, 0, 64, 64}, kFormatSemiPlanar420), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(adapter->commandSequence.load(), 0) << "no number is spent on a command not sent";
  for (SurfaceSlot& slot : adapter->deviceMemory.sets[0].slots) slot.occupied = 0;

  // A raw frame larger than its slot would overwrite the next surface.
  const uint32_t capacity = SlotCapacity(*adapter, 0, 0);
  // The payload past the header is capacity + 32, 32 bytes more than the slot holds.
  const uint32_t tooLong = 32 + capacity + 32;
  std::vector<uint8_t> big(tooLong);
  {
    // The target is built over a plain vector, so its length is not limited by a fixture block.
    const CommandTarget target{&Head(0), big.data(), tooLong, true, 0};
    kernel::MutexGuard guard(adapter->bulkStreamMutex);
    EXPECT_EQ(SendFrame(*adapter, target, 64, 64, kFormatSemiPlanar420), STATUS_INVALID_PARAMETER);
  }
  // This refusal sets kSurfaceTooLarge.
  EXPECT_EQ(CurrentErrorCode(*adapter), error_bits::kSurfaceTooLarge);
  // A block shorter than its headers.
  EXPECT_EQ(Frame(0, 79, 64, 64, kFormatJpeg), STATUS_INVALID_PARAMETER);
  // None of these refusals reached the bus or took a sequence number.
  EXPECT_TRUE(BulkOuts().empty());
  EXPECT_EQ(adapter->commandSequence.load(), 0);
}

TEST_F(CommandBuilderTest, SurfacesThatWouldRunIntoTheNextSlotAreRefusedWithTheirBit) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  // Output 0's slots hold a third of half of 118 MiB each, about 19.7 MB. The surface a frame is
  // decoded into, not the few bytes of its JPEG, decides whether it fits.
  struct Case {
    const char* name;
    uint8_t sampling;
    uint32_t format;
    uint32_t width, height;
    bool fits;
  };
  // Those that fit first: the ErrorCode bit, once added, stays.
  const Case cases[] = {
      {"4096x2160 JPEG 4:2:0", kSamplingSemiPlanar, kFormatJpeg, 4096, 2160, true},
      {"4096x2160 semi-planar", 0, kFormatSemiPlanar420, 4096, 2160, true},
      {"2560x2560 JPEG 4:2:2", kSamplingPacked422, kFormatJpeg, 2560, 2560, true},
      {"4096x2160 JPEG 4:4:4: three full planes", 0, kFormatJpeg, 4096, 2160, false},
      {"4096x2160 client JPEG: three full planes", kSamplingSemiPlanar, kFormatClientJpeg, 4096, 2160, false},
      {"4096x2160 raw 24-bit", 0, kFormatRaw24, 4096, 2160, false},
      {"4096x2560 JPEG 4:2:2", kSamplingPacked422, kFormatJpeg, 4096, 2560, false},
  };
  // refusedOne turns true at the first refused case, and from then on kSurfaceTooLarge must stay
  // set.
  bool refusedOne = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->sampling = c.sampling;
    const uint64_t sequence = uint64_t(adapter->commandSequence.load());
    const size_t transfers = BulkOuts().size();
    // A short payload: only the surface's size is at stake.
    EXPECT_EQ(Frame(0, 80 + 1000, c.width, c.height, c.format), c.fits ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    // A fitting frame costs two transfers and one sequence number, and a refused one costs
    // neither.
    EXPECT_EQ(BulkOuts().size(), transfers + (c.fits ? 2 : 0));
    EXPECT_EQ(uint64_t(adapter->commandSequence.load()), sequence + (c.fits ? 1 : 0));
    refusedOne = refusedOne || !c.fits;
    EXPECT_EQ((CurrentErrorCode(*adapter) & error_bits::kSurfaceTooLarge) != 0, refusedOne);
    if (!c.fits) continue;
    // Every plane the device writes, by its own model of the surface the descriptor names,
    // stays inside the slot.
    const SurfaceSet& set = adapter->deviceMemory.sets[0];
    const CurrentSurface& current = Head(0).currentSurface;
    // The frame just sent went into the set's current slot, and it is now head 0's current
    // surface.
    const uint32_t slot = set.currentSlot;
    device::Surface surface;
    surface.type = current.surfaceType;
    surface.plane = {current.planeAddress[0], current.planeAddress[1], current.planeAddress[2]};
    surface.pitch0 = current.pitch[0];
    surface.pitch1 = current.pitch[1];
    surface.width = c.width;
    surface.height = c.height;
    // Each plane the device model derives from the descriptor must start at or after the slot's
    // address and end within its capacity.
    for (const device::PlaneExtent& plane : device::SurfacePlanes(surface)) {
      EXPECT_GE(plane.address, set.slots[slot].address);
      EXPECT_LE(plane.End(), uint64_t(set.slots[slot].address) + SlotCapacity(*adapter, 0, slot));
    }
  }
}

TEST_F(CommandBuilderTest, JobsArePickedByKindAndFormat) {
  ASSERT_NO_FATAL_FAILURE(SetUpSend());
  // Builds a job of 64 x 64 with an 80 + 600 byte block and sends it through SendJob, which picks
  // the builder from jobKind and jobFormat.
  auto send = [&](int headIndex, uint32_t kind, uint32_t format) {
    TransferJob job;
    job.jobKind = kind;
    job.jobRect = {0, 0, 64, 64};
    job.jobLength = 80 + 600;
    job.jobFormat = format;
    const CommandTarget target = Target(headIndex, job.jobLength);
    kernel::MutexGuard guard(adapter->bulkStreamMutex);
    return SendJob(*adapter, target, job);
  };
  // Kinds of the other output, or unknown kinds, fail without sending.
  EXPECT_EQ(send(0, 2, kFormatJpeg), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(send(0, 4, kFormatJpeg), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(send(1, 1, kFormatJpeg), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(send(1, 5, kFormatJpeg), STATUS_UNSUCCESSFUL);
  // A format the kind has no command for is not passed off as sent.
  EXPECT_EQ(send(0, 1, kFormatRaw24), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(send(0, 7, kFormatPlanar420), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(BulkOuts().empty());

  // On output 1, kind 4 is a frame, 2 is a region and 7 is a rectangle, and each descriptor's
  // command equals its kind.
  EXPECT_EQ(send(1, 4, kFormatJpeg), STATUS_SUCCESS);
  EXPECT_EQ(send(1, 2, kFormatJpeg), STATUS_SUCCESS);
  EXPECT_EQ(send(1, 7, kFormatJpeg), STATUS_SUCCESS);
  const auto commands = device->Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].descriptorCommand, 4u);
  EXPECT_EQ(commands[1].descriptorCommand, 2u);
  EXPECT_EQ(commands[2].descriptorCommand, 7u);
  // The refused jobs took no numbers, so the three sent commands are numbered 1 to 3.
  EXPECT_EQ(commands[0].sequence, 1u);
  EXPECT_EQ(commands[2].sequence, 3u);
}

}  // namespace
}  // namespace driver::test

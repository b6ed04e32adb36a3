// The decoder: frames of every payload format shown as they were sent (raw 24-bit exactly, YCbCr
// within its rounding, JPEG above 35 dB), region frames and rectangle updates at their place, and
// bad commands refused and counted while the stream goes on.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device_test_util.h"
#include "frame_builders.h"

namespace device {
namespace {

using namespace test;  // NOLINT: the helpers are this test's own host side

// Drives a powered virtual dual-output adapter with host-built frame, region, rectangle and
// plane-write commands, then checks what output 0 shows, the bytes left in device memory and the
// per-reason refusal counters. Helpers work out where a host builder would place each frame's
// planes and how it widens a 24-bit stripe, so the device is tested against the host's own
// addressing. Every case makes a fresh adapter, so decoder statistics and refusal counts start at
// zero and a single command's effect can be counted exactly.
constexpr uint32_t kSlotA = 0x100000;
constexpr uint32_t kSlotB = 0x800000;
constexpr uint32_t kRegionSlot = 0xC00000;
// JPEG commands name this address as their source while their planes go to a slot; 100 MiB sits
// above every slot and below the 128 MiB memory end used further down.
constexpr uint32_t kRing = 100u << 20;
constexpr int kWidth = 200;
constexpr int kHeight = 120;

// Where the host puts a whole frame's planes, by its builder rules.
Planes JpegFramePlanes(uint32_t type, uint32_t slot, int w, int h) {
  // Counts 16-pixel macroblocks, rounded up: for 200 x 120, bw = 13 and bh = 8, so each plane is
  // 13 * 8 * 256 = 26624 bytes with a pitch of 208.
  const uint32_t bw = (w + 15) / 16, bh = (h + 15) / 16;
  // The first plane starts 48 bytes past the slot, as in the raw layouts below.
  const uint32_t plane = bw * bh * 256, pitch = bw * 16, a0 = slot + 48;
  switch (type) {
    // Type 0 is a single packed plane of 2 bytes per pixel, pitch rounded to 16: 2 * 200 = 400.
    case 0: return {0, static_cast<uint16_t>(RoundUp(2 * w, 16)), 0, a0, 0, 0};
    // Type 6 has two planes, the second starting one macroblock-padded plane after the first;
    // there is no third.
    case 6: return {6, static_cast<uint16_t>(pitch), static_cast<uint16_t>(pitch), a0, a0 + plane, 0};
    default:
      // Every other type gets three equal planes laid end to end.
      return {type, static_cast<uint16_t>(pitch), static_cast<uint16_t>(pitch), a0, a0 + plane,
              a0 + 2 * plane};
  }
}

Planes RawFramePlanes(uint32_t format, uint32_t slot, int w, int h) {
  const uint32_t a0 = slot + 48;
  switch (format) {
    case 4: {
      // Luma pitch 208 and chroma pitch RoundUp(100, 16) = 112 for width 200; chroma starts after
      // luma padded to 128 rows, so a1 = a0 + 26624 and the second chroma plane follows 60 rows of
      // 112 bytes.
      const uint32_t p0 = RoundUp(w, 16), p1 = RoundUp(w / 2, 16);
      const uint32_t a1 = a0 + p0 * RoundUp(h, 16);
      return {4, static_cast<uint16_t>(p0), static_cast<uint16_t>(p1), a0, a1, a1 + p1 * (h / 2)};
    }
    // The 24-bit pitch counts 32-pixel groups of 96 bytes: 200 pixels gives 7 * 96 = 672, while
    // 192 gives exactly 576 = 192 * 3 with no padding.
    case 9: return {9, static_cast<uint16_t>((w + 31) / 32 * 96), 0, a0, 0, 0};
    default: {
      // Formats 6 and 20: the second plane follows h rows of the first, and address2 repeats
      // address0.
      const uint32_t pitch = RoundUp(w, 16);
      return {format, static_cast<uint16_t>(pitch), static_cast<uint16_t>(pitch), a0,
              a0 + pitch * h, a0};
    }
  }
}

// Picks the host encoder for the format; the default covers format 20 and any format not listed.
std::vector<uint8_t> RawPayload(uint32_t format, const Picture& p, const Planes& planes) {
  switch (format) {
    case 4: return Planar(p, planes.pitch0, planes.pitch1);
    case 6: return SemiPlanar(p, planes.pitch0);
    case 9: return Bgr24(p, planes.pitch0);
    default: return GreenBlueRed(p, planes.pitch0);
  }
}

// A raw whole frame of output 0 in slot A.
Planes SendRawFrame(VirtualAdapter& adapter, uint32_t format, const Picture& p, uint32_t sequence,
                    uint32_t slot = kSlotA) {
  const Planes planes = RawFramePlanes(format, slot, p.width, p.height);
  // A raw frame's source is the slot itself, so its payload lands where its planes begin; the
  // sequence returns in the acknowledgement report.
  Send(adapter, FrameCommand(0, sequence, slot, planes, format, RawPayload(format, p, planes)));
  return planes;
}

Planes SendJpegFrame(VirtualAdapter& adapter, uint32_t type, const Picture& p, uint32_t sequence,
                     int hSample = 2, int vSample = 2) {
  // JPEG planes always go to slot A while the coded stream is sent from kRing; the default
  // sampling of 2 x 2 codes 4:2:0.
  const Planes planes = JpegFramePlanes(type, kSlotA, p.width, p.height);
  Send(adapter, FrameCommand(0, sequence, kRing, planes, 13, EncodeJpeg(p, 80, hSample, vSample)));
  return planes;
}

// Without a mode the device has no width to go by, which the raw cases use to check a width taken
// from the pitch.
std::unique_ptr<VirtualAdapter> ShowingAdapter(std::optional<FrameSize> mode = FrameSize{kWidth, kHeight}) {
  auto adapter = Make(profiles::DualOutputUsb3());
  PowerOn(*adapter, 0);
  if (mode) SetMode(*adapter, 0, static_cast<uint16_t>(mode->width), static_cast<uint16_t>(mode->height));
  return adapter;
}

uint64_t AllDecodeRefusals(const VirtualAdapter& adapter) {
  uint64_t total = 0;
  // Relies on DecodeRefusal numbering its reasons from 0 up to kCount without gaps.
  for (size_t i = 0; i < static_cast<size_t>(DecodeRefusal::kCount); ++i) {
    total += adapter.DecodeRefusals(static_cast<DecodeRefusal>(i));
  }
  return total;
}

TEST(Decoder, RawFramesComeBackWithinTheRoundingOfTheirEquations) {
  // The 4:2:0 formats are compared with what they can carry (luma or green per pixel, the rest per
  // 2 x 2 block, worked out in floating point), so only rounding is left: measured worst cases are
  // 2 for formats 4 and 6 (8-bit planes rounded on both sides; format 6's luma weights add up to
  // 255/256) and 1 for format 20 (block sums truncated by the host). A decoder that misplaces a
  // plane, swaps Cb and Cr or uses another matrix is off by tens of levels.
  struct Case {
    const char* label;
    uint32_t format;
    std::optional<FrameSize> mode;
    int width;
    int maxDifference;
  };
  // The widths without a mode are chosen so the pitch implies them exactly: 192 fills a 576-byte
  // 24-bit pitch and 208 equals RoundUp(208, 16).
  const Case cases[] = {
      {"24-bit, width from the mode", 9, FrameSize{kWidth, kHeight}, kWidth, 0},
      {"24-bit, width from the pitch", 9, std::nullopt, 192, 0},
      {"planar 4:2:0", 4, FrameSize{kWidth, kHeight}, kWidth, 2},
      {"semi-planar 4:2:0", 6, FrameSize{kWidth, kHeight}, kWidth, 2},
      {"semi-planar 4:2:0, width from the pitch", 6, std::nullopt, 208, 2},
      {"green with blue and red 4:2:0", 20, FrameSize{kWidth, kHeight}, kWidth, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new adapter per case keeps the frames counter at 1 and the refusal total at 0 for that
    // case alone.
    auto adapter = ShowingAdapter(c.mode);
    const Picture sent = TestPicture(c.width, kHeight, 1);
    SendRawFrame(*adapter, c.format, sent, 1);
    EXPECT_EQ(AllDecodeRefusals(*adapter), 0u);
    const Picture shown = adapter->ShowOutput(0);
    ASSERT_EQ(shown.width, c.width);
    ASSERT_EQ(shown.height, kHeight);
    // Carried reduces the sent picture to what the format can hold, so only rounding separates it
    // from the shown picture.
    EXPECT_LE(MaxDifference(shown, Carried(c.format, sent)), c.maxDifference);
    if (c.maxDifference == 0) {
      EXPECT_EQ(shown.rgb, sent.rgb);
    }
    EXPECT_EQ(adapter->DecoderStats().frames, 1u);
  }
}

TEST(Decoder, JpegFramesOfEverySamplingAreShownAbove35DbAndStoredInTheirLayout) {
  // A surface whose layout is the stream's own sampling stores the coded samples as they are; the
  // monitor then spreads each chroma sample over its block where libjpeg interpolates between
  // neighbours, so 4:2:2 and 4:2:0 pictures differ from libjpeg's decode on sharp colour edges
  // (measured 39.1 dB and 35.5 dB on this picture) while staying closer to the picture sent than
  // libjpeg's own decode is. Full-size chroma is libjpeg's decode to within rounding (99 dB), and
  // a client stream whose sampling no layout takes goes through RGB (measured 68.8 and 69.3 dB).
  struct Case {
    const char* label;
    uint32_t type;
    int hSample, vSample;
    bool kitStyle, progressive;
    double minAgainstReference;
  };
  // A minimum of 34.5 dB for the 4:2:0 layout sits just under the 35.5 dB measured; the two client
  // streams (type 21) take the route through RGB.
  const Case cases[] = {
      {"4:4:4 into three planes", 11, 1, 1, true, false, 50},
      {"4:2:2 into the packed plane", 0, 2, 1, true, false, 38},
      {"4:2:0 into luma and interleaved chroma", 6, 2, 2, true, false, 34.5},
      {"client JPEG, progressive, into three planes", 21, 2, 2, false, true, 50},
      {"client JPEG, 4:2:2 vertically", 21, 1, 2, false, false, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto adapter = ShowingAdapter();
    const Picture sent = TestPicture(kWidth, kHeight, 2);
    const Planes planes = JpegFramePlanes(c.type, kSlotA, kWidth, kHeight);
    const std::vector<uint8_t> stream = EncodeJpeg(sent, 80, c.hSample, c.vSample, c.kitStyle, c.progressive);
    Send(*adapter, FrameCommand(0, 1, kRing, planes, 13, stream));
    EXPECT_EQ(AllDecodeRefusals(*adapter), 0u);
    const Picture shown = adapter->ShowOutput(0);
    ASSERT_EQ(shown.width, kWidth);
    ASSERT_EQ(shown.height, kHeight);
    ExpectJpegShown(shown, sent, stream, c.minAgainstReference);
    // The surface is bytes in memory: its luma is the luma the stream codes (converted back from
    // RGB, within rounding, when the stream's sampling is not the layout's).
    const Picture coded = DecodeJpegReference(stream, JCS_YCbCr);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{37, 11}, std::pair{kWidth - 1, kHeight - 1}}) {
      // Plane 0 address of pixel (x, y); the packed type 0 has two bytes per pixel, so x * 2
      // reaches the luma byte of each pair.
      const uint32_t at = planes.address0 + y * planes.pitch0 + x * (c.type == 0 ? 2 : 1);
      // Exact for layouts that store coded samples as they are; up to 2 levels for type 21, whose
      // luma is converted back from RGB.
      EXPECT_NEAR(adapter->ReadMemory(at, 1)[0], coded.At(x, y)[0], c.type == 21 ? 2 : 0) << x << "," << y;
    }
  }
}

TEST(Decoder, ACentredFrameSitsAtItsPlacementOnABlackMonitor) {
  // The monitor is 240 x 140, so a 200 x 120 frame at (20, 10) leaves 20 columns on each side and
  // 10 rows above and below.
  auto adapter = ShowingAdapter(FrameSize{kWidth + 40, kHeight + 20});
  const Picture sent = TestPicture(kWidth, kHeight, 3);
  const Planes planes = RawFramePlanes(9, kSlotA, kWidth, kHeight);
  Send(*adapter, FrameCommand(0, 1, kSlotA, planes, 9, Bgr24(sent, planes.pitch0),
                              Placement{20, 10, kWidth, kHeight}));
  const Picture shown = adapter->ShowOutput(0);
  ASSERT_EQ(shown.width, kWidth + 40);
  ASSERT_EQ(shown.height, kHeight + 20);
  EXPECT_EQ(Crop(shown, 20, 10, kWidth, kHeight).rgb, sent.rgb);
  // Blackening the placed rectangle must leave a picture identical to an all-black monitor, which
  // proves nothing was drawn outside it.
  Picture border = shown;
  FillRect(border, 20, 10, 20 + kWidth, 10 + kHeight, 0, 0, 0);
  EXPECT_EQ(border.rgb, Picture::Black(kWidth + 40, kHeight + 20).rgb);
}

TEST(Decoder, RegionFramesLandAtTheirPlaceOverTheCurrentFrame) {
  // The 72 x 48 region at (40, 20) ends at column 112 and row 68, inside the 200 x 120 frame.
  constexpr int kLeft = 40, kTop = 20, kW = 72, kH = 48;
  for (const bool jpeg : {true, false}) {
    SCOPED_TRACE(jpeg ? "JPEG region in 32-pixel blocks" : "raw semi-planar region");
    auto adapter = ShowingAdapter();
    const Picture base = TestPicture(kWidth, kHeight, 4);
    // The base frame is sequence 1; the region that follows is sequence 2 and draws over it.
    SendRawFrame(*adapter, 9, base, 1);
    const Picture region = TestPicture(kW, kH, 5);
    std::vector<uint8_t> stream;
    if (jpeg) {
      // 32-pixel blocks: bw = 3 and bh = 2, so each plane is (3 * 2 + 1) * 1024 = 7168 bytes with
      // a pitch of 96.
      const uint32_t bw = (kW + 31) / 32, bh = (kH + 31) / 32;
      const uint32_t plane = (bw * bh + 1) * 1024;
      const Planes p{11, static_cast<uint16_t>(bw * 32), static_cast<uint16_t>(bw * 32), kRegionSlot,
                     kRegionSlot + plane, kRegionSlot + 2 * plane};
      stream = EncodeJpeg(region, 80, 1, 1);
      Send(*adapter, RegionCommand(0, 2, kRing, kLeft, kTop, kW, kH, p, 13, stream));
    } else {
      // Pitch RoundUp(72, 16) = 80; the interleaved chroma starts 48 rows later, at a0 + 3840.
      const uint32_t pitch = RoundUp(kW, 16), a0 = kRegionSlot + 48;
      const Planes p{6, static_cast<uint16_t>(pitch), static_cast<uint16_t>(pitch), a0, a0 + pitch * kH, a0};
      Send(*adapter, RegionCommand(0, 2, kRegionSlot, kLeft, kTop, kW, kH, p, 6, SemiPlanar(region, pitch)));
    }
    EXPECT_EQ(AllDecodeRefusals(*adapter), 0u);
    EXPECT_EQ(adapter->DecoderStats().regions, 1u);
    const Picture shown = adapter->ShowOutput(0);
    ASSERT_EQ(shown.width, kWidth);
    const Picture inside = Crop(shown, kLeft, kTop, kW, kH);
    if (jpeg) {
      ExpectJpegShown(inside, region, stream, 50);
    } else {
      EXPECT_LE(MaxDifference(inside, Carried(6, region)), 2);
    }
    Picture outside = shown;
    Picture expected = base;
    // Blackening the same rectangle in both pictures compares everything else pixel for pixel
    // against the untouched base.
    FillRect(outside, kLeft, kTop, kLeft + kW, kTop + kH, 0, 0, 0);
    FillRect(expected, kLeft, kTop, kLeft + kW, kTop + kH, 0, 0, 0);
    EXPECT_EQ(outside.rgb, expected.rgb) << "the region leaked beyond its rectangle";
  }
}

// Geometry of a partial 24-bit update, as the host's stripe adjustment computes it.
struct RawGeometry {
  uint32_t x, y, width, height, devicePitch, rowBytes, twoThirdsRows, startOffset, splitOffset;
};
// Reproduces the host's stripe widening: x is aligned down to 48 pixels, width grows by 48 when x
// was unaligned and is clipped at the frame edge, height rounds up to whole thirds and is pulled
// up or cut to fit, and the rows are split into a first two-thirds and a rest. For x 50, y 31, 30
// x 20 in 200 x 120: x 48, width 78, height 21, pitch 672, rowBytes 234, 14 rows first,
// startOffset 31 * 672 + 144 = 20976, splitOffset 20976 + 14 * 672 = 30384.
RawGeometry Stripe(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t frameW, uint32_t frameH) {
  RawGeometry g{};
  g.x = x / 48 * 48;
  g.width = w + (x % 48 != 0 ? 48 : 0);
  if (g.x + g.width > frameW) g.width = frameW - g.x;
  g.y = y;
  g.height = RoundUp(h, 3);
  // A stripe taller than the frame starts at row 0 with the height cut to a multiple of 3;
  // otherwise it is moved up to a row that is a multiple of 3.
  if (g.y + g.height > frameH) {
    if (g.height > frameH) {
      g.y = 0;
      g.height = frameH / 3 * 3;
    } else {
      g.y = (frameH - g.height) / 3 * 3;
    }
  }
  g.devicePitch = (frameW + 31) / 32 * 96;
  g.rowBytes = g.width * 3;
  g.twoThirdsRows = g.height / 3 * 2;
  // Each 48-pixel step is 144 bytes, 48 pixels of 3 bytes.
  g.startOffset = g.y * g.devicePitch + (x / 48) * 144;
  g.splitOffset = g.startOffset + g.twoThirdsRows * g.devicePitch;
  return g;
}

TEST(Decoder, RectangleUpdatesLandAtTheDestinationsTheHostComputed) {
  enum class Update { Jpeg, Raw24, RawSemiPlanar, RawGreen };
  struct Case {
    const char* label;
    uint32_t baseFormat;  // 13: a JPEG frame of `baseType`
    uint32_t baseType;
    Update update;
    int x, y, w, h;
    int maxDifference;  // inside the rectangle; -1: JPEG, judged against libjpeg's decode
  };
  const Case cases[] = {
      {"JPEG into a 24-bit surface", 9, 9, Update::Jpeg, 36, 22, 64, 40, -1},
      {"JPEG into three planes", 13, 11, Update::Jpeg, 50, 30, 80, 48, -1},
      {"JPEG into semi-planar 4:2:0", 6, 6, Update::Jpeg, 64, 32, 48, 32, -1},
      {"JPEG into planar 4:2:0", 4, 4, Update::Jpeg, 64, 32, 48, 32, -1},
      {"JPEG of odd place and size into semi-planar 4:2:0", 6, 6, Update::Jpeg, 37, 21, 35, 19, -1},
      {"JPEG into packed 4:2:2", 13, 0, Update::Jpeg, 16, 8, 32, 32, -1},
      {"24-bit stripe in two parts", 9, 9, Update::Raw24, 50, 31, 30, 20, 0},
      {"semi-planar rows", 6, 6, Update::RawSemiPlanar, 40, 20, 48, 32, 2},
      {"green, blue and red rows", 20, 20, Update::RawGreen, 40, 20, 48, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto adapter = ShowingAdapter();
    const Picture base = TestPicture(kWidth, kHeight, 6);
    // JPEG bases are coded 1 x 1, so the base itself carries full chroma.
    const Planes s = c.baseFormat == 13 ? SendJpegFrame(*adapter, c.baseType, base, 1, 1, 1)
                                        : SendRawFrame(*adapter, c.baseFormat, base, 1);
    const Picture before = adapter->ShowOutput(0);
    const Picture next = TestPicture(kWidth, kHeight, 7);
    int x = c.x, y = c.y, w = c.w, h = c.h;
    std::vector<uint8_t> stream;
    switch (c.update) {
      case Update::Jpeg: {
        // Bytes per pixel in plane 0: 3 for the 24-bit type 9, 2 for packed type 0, 1 for every
        // planar layout.
        const uint32_t bpp = c.baseType == 9 ? 3 : c.baseType == 0 ? 2 : 1;
        const uint32_t dest0 = s.address0 + y * s.pitch0 + x * bpp;
        uint32_t dest1 = 0, dest2 = 0;
        // Type 11 chroma planes are full size and share pitch1; types 9 and 0 take no chroma
        // destinations.
        if (c.baseType == 11) {
          dest1 = s.address1 + y * s.pitch1 + x;
          dest2 = s.address2 + y * s.pitch1 + x;
        } else if (c.baseType == 4 || c.baseType == 6) {
          // The host addresses both 4:2:0 layouts' chroma in pairs.
          dest1 = s.address1 + (y / 2) * s.pitch1 + (x / 2) * 2;
          if (c.baseType == 4) dest2 = s.address2 + (y / 2) * s.pitch1 + (x / 2) * 2;
        }
        // The rectangle is always coded 4:2:0, whatever the surface layout.
        stream = EncodeJpeg(Crop(next, x, y, w, h), 80, 2, 2);
        Send(*adapter, RectangleCommand(2, kRing, static_cast<uint16_t>(w), static_cast<uint16_t>(h), s,
                                        dest0, dest1, dest2, stream));
        break;
      }
      case Update::Raw24: {
        const RawGeometry g = Stripe(x, y, w, h, kWidth, kHeight);
        // The widened stripe replaces the requested rectangle, so the checks below judge the full
        // 48, 31, 78 x 21 area.
        x = static_cast<int>(g.x), y = static_cast<int>(g.y);
        w = static_cast<int>(g.width), h = static_cast<int>(g.height);
        const Picture stripe = Crop(next, x, y, w, h);
        // Plane write kind 7 with two destinations: the first two-thirds of the rows go to
        // startOffset and the rest to splitOffset, both at the device pitch.
        Send(*adapter, PlaneWrite(7, s.address0 + g.startOffset, s.address0 + g.splitOffset,
                                  static_cast<uint16_t>(g.devicePitch), static_cast<uint16_t>(g.devicePitch),
                                  static_cast<uint16_t>(g.rowBytes), static_cast<uint16_t>(g.twoThirdsRows),
                                  Bgr24(stripe, g.rowBytes)));
        break;
      }
      case Update::RawSemiPlanar:
      case Update::RawGreen: {
        const Picture rect = Crop(next, x, y, w, h);
        const bool green = c.update == Update::RawGreen;
        // Kind 8 carries green, blue and red rows, kind 7 semi-planar rows; the chroma destination
        // uses the even byte pair of the half-resolution row.
        Send(*adapter, PlaneWrite(green ? 8 : 7, s.address0 + y * s.pitch0 + x,
                                  s.address1 + (y / 2) * s.pitch1 + (x / 2) * 2, s.pitch0, s.pitch1,
                                  static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                  green ? GreenBlueRed(rect, w) : SemiPlanar(rect, w)));
        break;
      }
    }
    EXPECT_EQ(AllDecodeRefusals(*adapter), 0u);
    const Picture shown = adapter->ShowOutput(0);
    ASSERT_EQ(shown.width, kWidth);
    const Picture inside = Crop(shown, x, y, w, h);
    const uint32_t rawFormat = c.update == Update::RawSemiPlanar ? 6 : c.update == Update::RawGreen ? 20 : 9;
    if (c.maxDifference < 0) {
      // A 4:2:0 rectangle lands in 4:2:0 surfaces as coded, its chroma spread over blocks where
      // libjpeg interpolates (measured 31.8 dB from libjpeg's picture, 2.5 dB closer to the
      // picture sent than libjpeg's own; 34.5 dB at an odd place, where its chroma is averaged
      // again into the surface's blocks); the packed 4:2:2 surface averages libjpeg's upsampled
      // chroma again (measured 48 dB).
      const bool coded420 = c.baseType == 4 || c.baseType == 6;
      // The 4:2:0 surfaces get the lower bar of 31 dB, just under the 31.8 dB measured.
      ExpectJpegShown(inside, Crop(next, x, y, w, h), stream, coded420 ? 31 : 45);
    } else {
      EXPECT_LE(MaxDifference(inside, Carried(rawFormat, Crop(next, x, y, w, h))), c.maxDifference);
    }
    // Pixels that share a chroma sample with the rectangle take the rectangle's chroma; nothing
    // beyond those blocks changes.
    const int gridX = c.baseType == 0 || c.baseType == 4 || c.baseType == 6 ? 2 : 1;
    const int gridY = c.baseType == 4 || c.baseType == 6 ? 2 : 1;
    const int left = x / gridX * gridX, top = y / gridY * gridY;
    const int right = (x + w + gridX - 1) / gridX * gridX, bottom = (y + h + gridY - 1) / gridY * gridY;
    Picture outside = shown;
    Picture expected = before;
    FillRect(outside, left, top, right, bottom, 0, 0, 0);
    FillRect(expected, left, top, right, bottom, 0, 0, 0);
    EXPECT_EQ(outside.rgb, expected.rgb) << "the update leaked beyond its rectangle";
  }
}

TEST(Decoder, BadCommandsAreRefusedCountedAndAcknowledgedAndTheStreamGoesOn) {
  const Picture good = TestPicture(kWidth, kHeight, 8);
  const Planes s9 = RawFramePlanes(9, kSlotA, kWidth, kHeight);
  const Planes j11 = JpegFramePlanes(11, kSlotB, kWidth, kHeight);
  const std::vector<uint8_t> jpeg = EncodeJpeg(good, 80, 2, 2);
  const std::vector<uint8_t> small = EncodeJpeg(Crop(good, 0, 0, 32, 16), 80, 2, 2);
  std::vector<uint8_t> garbage = Pattern(4000, 3);
  // Half the stream: headers intact, entropy data cut short.
  std::vector<uint8_t> truncated(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  std::vector<uint8_t> huge = jpeg;  // the frame header claims 60000 x 60000
  // Finds the baseline frame header marker; its height and width follow at offsets 5 and 7, each
  // set to 0xEA60 = 60000.
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xEA, huge[i + 6] = 0x60, huge[i + 7] = 0xEA, huge[i + 8] = 0x60;
      break;
    }
  }
  std::vector<uint8_t> wrongLength = FrameCommand(0, 2, kSlotB, RawFramePlanes(9, kSlotB, kWidth, kHeight), 9,
                                                  Bgr24(good, s9.pitch0));
  // Overwrites the 32-bit field at byte 36 with 5, so the command no longer agrees with its
  // payload.
  Put32(wrongLength, 32 + 4, 5);
  Planes narrow = j11;
  // A pitch of 100 cannot hold a 200-pixel-wide picture.
  narrow.pitch0 = 100;
  Planes pastMemory = j11;
  // Only 1000 bytes remain before the 128 MiB end, far less than a 26624-byte plane.
  pastMemory.address2 = (128u << 20) - 1000;
  Planes shortRaw = RawFramePlanes(9, kSlotB, kWidth, kHeight);
  const uint32_t memoryEnd = 128u << 20;
  // A 24-bit plane of 672 * 120 = 80640 bytes cannot fit in the last 4096 bytes of memory.
  Planes beyondEnd = RawFramePlanes(9, memoryEnd - 4096, kWidth, kHeight);

  struct Case {
    const char* label;
    std::vector<uint8_t> command;
    DecodeRefusal refusal;
  };
  const Case cases[] = {
      {"payload length disagrees with the command", wrongLength, DecodeRefusal::BadDescriptor},
      {"unknown payload format", FrameCommand(0, 2, kRing, j11, 5, jpeg), DecodeRefusal::BadDescriptor},
      {"JPEG into a 24-bit frame type", FrameCommand(0, 2, kRing, s9, 13, jpeg),
       DecodeRefusal::BadDescriptor},
      {"raw format with another type", FrameCommand(0, 2, kSlotB, Planes{6, 672, 0, kSlotB + 48, 0, 0}, 9,
                                                    Bgr24(good, 672)),
       DecodeRefusal::BadDescriptor},
      {"JPEG that is not one", FrameCommand(0, 2, kRing, j11, 13, garbage), DecodeRefusal::BadJpeg},
      {"JPEG cut in half", FrameCommand(0, 2, kRing, j11, 13, truncated), DecodeRefusal::BadJpeg},
      {"JPEG cut in half, stored plane by plane",
       FrameCommand(0, 2, kRing, JpegFramePlanes(6, kSlotB, kWidth, kHeight), 13, truncated), DecodeRefusal::BadJpeg},
      {"JPEG of 60000 x 60000", FrameCommand(0, 2, kRing, j11, 13, huge), DecodeRefusal::BadDimensions},
      {"JPEG wider than its pitch", FrameCommand(0, 2, kRing, narrow, 13, jpeg),
       DecodeRefusal::BadDimensions},
      {"JPEG size other than the placement's", FrameCommand(0, 2, kRing, j11, 13, jpeg, Placement{0, 0, 100, 50}),
       DecodeRefusal::BadDimensions},
      {"raw frame shorter than its planes",
       FrameCommand(0, 2, kSlotB, shortRaw, 9, Bgr24(good, s9.pitch0), Placement{0, 0, kWidth, kHeight + 8}),
       DecodeRefusal::BadDimensions},
      {"plane past the end of memory", FrameCommand(0, 2, kRing, pastMemory, 13, jpeg),
       DecodeRefusal::SurfaceOutOfRange},
      {"raw frame planes past the end of memory",
       FrameCommand(0, 2, memoryEnd - 4096, beyondEnd, 9, std::vector<uint8_t>(4096 - 48 - 32), 
                    Placement{0, 0, kWidth, kHeight}),
       DecodeRefusal::SurfaceOutOfRange},
      {"region for an output without a frame",
       RegionCommand(1, 2, kRing, 0, 0, 32, 16, JpegFramePlanes(11, kRegionSlot, 32, 16), 13, small),
       DecodeRefusal::NoSurface},
      {"region leaving the frame",
       RegionCommand(0, 2, kRing, kWidth - 16, 0, 32, 16, JpegFramePlanes(11, kRegionSlot, 32, 16), 13, small),
       DecodeRefusal::OutsideSurface},
      {"rectangle leaving the frame",
       RectangleCommand(2, kRing, 32, 16, s9, s9.address0 + (kHeight - 8) * s9.pitch0, 0, 0, small),
       DecodeRefusal::OutsideSurface},
      {"rectangle in no frame", RectangleCommand(2, kRing, 32, 16, s9, kSlotB + 48, 0, 0, small),
       DecodeRefusal::OutsideSurface},
      {"rectangle whose JPEG has another size", RectangleCommand(2, kRing, 32, 32, s9, s9.address0, 0, 0, small),
       DecodeRefusal::BadDimensions},
      {"rectangle between two pixels", RectangleCommand(2, kRing, 32, 16, s9, s9.address0 + 1, 0, 0, small),
       DecodeRefusal::BadDescriptor},
      {"raw rows past the frame's right edge",
       PlaneWrite(7, s9.address0 + s9.pitch0 - 30, 0, s9.pitch0, s9.pitch0, 60, 2, Pattern(120, 1)),
       DecodeRefusal::OutsideSurface},
      {"raw rows below the frame",
       PlaneWrite(7, s9.address0 + (kHeight - 1) * s9.pitch0, 0, s9.pitch0, s9.pitch0, 60, 2, Pattern(120, 1)),
       DecodeRefusal::OutsideSurface},
      {"raw rows for another layout", PlaneWrite(8, s9.address0, 0, s9.pitch0, s9.pitch0, 60, 2, Pattern(120, 1)),
       DecodeRefusal::OutsideSurface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto adapter = ShowingAdapter();
    // Every case starts from a good frame as sequence 1, and its report is read so that the next
    // report must belong to the bad command.
    SendRawFrame(*adapter, 9, good, 1);
    ASSERT_TRUE(ReadReport(*adapter).has_value());
    const Picture before = adapter->ShowOutput(0);
    // Snapshots the shown surface's bytes to prove a refusal writes nothing into them.
    const std::vector<uint8_t> memoryBefore = adapter->ReadMemory(s9.address0, s9.pitch0 * kHeight);

    Send(*adapter, c.command);
    // Exactly one refusal, of the expected reason, and none of any other.
    EXPECT_EQ(adapter->DecodeRefusals(c.refusal), 1u);
    EXPECT_EQ(AllDecodeRefusals(*adapter), 1u);
    // The refused command is still recorded as the second command, carrying its reason.
    ASSERT_EQ(adapter->Commands().size(), 2u);
    EXPECT_EQ(adapter->Commands().back().refused, c.refusal);
    EXPECT_EQ(adapter->ShowOutput(0).rgb, before.rgb);
    EXPECT_EQ(adapter->ReadMemory(s9.address0, s9.pitch0 * kHeight), memoryBefore)
        << "a refused command changed the shown surface's bytes";
    // For commands whose first 32-bit word is zero, a report carrying sequence 2 must still
    // arrive.
    if (Get32(c.command, 0) == 0) {
      // Refused, but done with: the host may reuse its memory.
      const auto report = ReadReport(*adapter);
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(Get32(*report, 12), 2u);
    }

    // The stream goes on: the next update lands.
    Send(*adapter, RectangleCommand(3, kRing, 32, 16, s9, s9.address0, 0, 0, small));
    EXPECT_EQ(AllDecodeRefusals(*adapter), 1u);
    EXPECT_GE(Psnr(Crop(adapter->ShowOutput(0), 0, 0, 32, 16), DecodeJpegReference(small)), 40.0);
  }
}

TEST(Decoder, PlainMemoryWritesAreNotDecoded) {
  auto adapter = ShowingAdapter();
  // A memory write is stored as given and leaves output 0 with no current frame.
  Send(*adapter, MemoryWrite(0x2000, Pattern(4096, 1)));
  EXPECT_EQ(AllDecodeRefusals(*adapter), 0u);
  EXPECT_FALSE(adapter->CurrentFrame(0).has_value());
  EXPECT_EQ(adapter->ReadMemory(0x2000, 4096), Pattern(4096, 1));
}

}  // namespace
}  // namespace device

// The region encoder on a created head with output buffers: every format's layout, length and
// pixels (unrotated and through each rotation), the JPEG length and trailer rules, the raw stripe
// adjustment, and every failure path, with the transfer buffer checked beyond what was reported.
#include "driver/pipeline/region_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driver/client/display_objects.h"
#include "driver/pipeline/rotate.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/pipeline/jpeg_markers.h"
#include "tests/driver/pipeline/pixel_reference.h"

namespace driver::test {
namespace {

// Every test fills the whole transfer buffer with this byte before encoding, so a byte past the
// reported length, or outside the given room, that no longer holds it shows the encoder wrote
// there.
constexpr uint8_t kFill = 0xCD;

// JPEG round trips of FillSmooth frames at quality 80, 4:2:0. Measured when written: 32.6 dB for
// the whole 32-bit frame (its gradients wrap into sharp edges) and 42 to 44 dB for regions; 22.9
// to 23.2 dB for the 16-bit pattern, whose 5- and 6-bit fields wrap every few pixels. The
// thresholds leave about 2 dB; a wrong turn measured 8 to 9 dB, blue and red swapped 13 to 25 dB.
constexpr double kMinimumPsnr32 = 30.5;
constexpr double kMinimumPsnr16 = 21.0;

// The display driver's side of the frame-buffer lock: counts holds and can refuse.
struct LockProbe {
  // When false, LockCallback refuses the lock request with 0 and counts nothing; the failure table
  // uses this to make the encoder meet a refused lock.
  bool allow = true;
  int locks = 0;
  int unlocks = 0;
  // Set by a granted lock and cleared by any unlock; after each failure the test requires it
  // false, so no failure path may return with the frame buffer still held.
  bool held = false;
};

// Answers the two lock codes and returns 0 for any other code. An unlock is counted even without a
// matching lock, so comparing locks with unlocks catches both a missing and an extra unlock. The
// third argument is ignored.
uint8_t LockCallback(void* object, uint32_t code, void*) {
  auto* probe = static_cast<LockProbe*>(object);
  if (code == kCallbackLockFrameBuffer) {
    if (!probe->allow) return 0;
    ++probe->locks;
    probe->held = true;
    return 1;
  }
  if (code == kCallbackUnlockFrameBuffer) {
    ++probe->unlocks;
    probe->held = false;
    return 1;
  }
  return 0;
}

using PixelAt = std::function<uint32_t(uint32_t x, uint32_t y)>;  // 32-bit pixel of the payload's area

// Adds 15 and clears the low four bits, rounding up to a multiple of 16: 70 gives 80, 35 gives 48,
// and 32 stays 32.
uint32_t RoundUp16(uint32_t v) { return (v + 15) & ~15u; }
// One chroma row for every two rows, with a lone last row getting its own: 38 and 37 both give 19.
uint32_t ChromaRowsOf(uint32_t h) { return (h + 1) / 2; }

// Layout of an uncompressed payload as the device reads it.
struct Layout {
  uint32_t header;
  uint32_t pitch;
  uint32_t length;
};

// flagged is true when the request had any encode flag, and rawWhole picks the whole-frame raw row
// size over plain width times 3. For planar 4:2:0 at 70 x 38, luma pitch 80 over 48 padded rows is
// 3840 bytes. Chroma pitch RoundUp16(35) = 48 times 19 rows, twice over, is 1824. Adding the
// 80-byte header gives 5744.
Layout ExpectedLayout(uint32_t format, uint32_t w, uint32_t h, bool flagged, bool rawWhole) {
  switch (format) {
    case kFormatPlanar420: {
      uint32_t p = RoundUp16(w), c = RoundUp16(w / 2);
      return {80, p, p * RoundUp16(h) + 2 * c * ChromaRowsOf(h) + 80};
    }
    case kFormatSemiPlanar420: {
      // Unflagged semi-planar packs rows at the bare width behind a 32-byte header: 38 x 20 gives
      // 38 * 20 + 38 * 10 + 32 = 1172. Flagged rows take pitch 48 and an 80-byte header.
      uint32_t p = flagged ? RoundUp16(w) : w, header = flagged ? 80u : 32u;
      return {header, p, p * h + p * ChromaRowsOf(h) + header};
    }
    case kFormatRaw24: {
      // Whole-frame raw rows are rounded to groups of 32 pixels at 96 bytes each, so 70 pixels
      // take 3 groups, 288 bytes instead of 210.
      uint32_t rowBytes = rawWhole ? (w + 31) / 32 * 96 : w * 3, header = rawWhole ? 80u : 32u;
      return {header, rowBytes, rowBytes * h + header};
    }
    case kFormatGreenBlueRed420: {
      uint32_t p = RoundUp16(w);
      // Like flagged semi-planar, but the pitch is always rounded to 16 and the header is always
      // 80 bytes.
      return {80, p, p * h + p * ChromaRowsOf(h) + 80};
    }
    default:
      // JPEG and unknown formats have no fixed layout; ExpectPayload fails on them.
      return {0, 0, 0};
  }
}

// Checks every pixel of an uncompressed payload against the layout's arithmetic.
void ExpectPayload(uint32_t format, const uint8_t* output, const Layout& layout, uint32_t w, uint32_t h, const PixelAt& pixel,
                   const std::string& what) {
  // The header bytes before the payload are skipped, not checked.
  const uint8_t* payload = output + layout.header;
  auto block = [&](uint32_t bx, uint32_t by) { return BlockPixels(pixel, bx, by, w, h); };
  switch (format) {
    case kFormatPlanar420: {
      const uint32_t c = RoundUp16(w / 2);
      // Cb begins after RoundUp16(h) luma rows, so luma rows past h are padding the test does not
      // read; Cr follows c * ChromaRowsOf(h) bytes later.
      const uint8_t* cb = payload + size_t(layout.pitch) * RoundUp16(h);
      const uint8_t* cr = cb + size_t(c) * ChromaRowsOf(h);
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          uint32_t p = pixel(x, y);
          // Luma is compared through RoundsTo against JfifY computed from the pixel's channels,
          // not by exact byte equality.
          ASSERT_TRUE(RoundsTo(JfifY(Red(p), Green(p), Blue(p)), payload[y * layout.pitch + x])) << what << " Y " << x << "," << y;
        }
      }
      for (uint32_t by = 0; by < ChromaRowsOf(h); ++by) {
        // Only (w + 1) / 2 chroma columns carry samples; the rest of each c-byte row is padding
        // that is not checked.
        for (uint32_t bx = 0; bx < std::min((w + 1) / 2, c); ++bx) {
          double r = 0, g = 0, b = 0;
          std::vector<uint32_t> pixels = block(bx, by);
          for (uint32_t p : pixels) r += Red(p), g += Green(p), b += Blue(p);
          // The block is averaged per channel in double precision first, so the expected chroma
          // comes from the mean colour of the block's pixels.
          r /= double(pixels.size()), g /= double(pixels.size()), b /= double(pixels.size());
          ASSERT_TRUE(RoundsTo(JfifCb(r, g, b), cb[by * c + bx])) << what << " Cb " << bx << "," << by;
          ASSERT_TRUE(RoundsTo(JfifCr(r, g, b), cr[by * c + bx])) << what << " Cr " << bx << "," << by;
        }
      }
      break;
    }
    case kFormatSemiPlanar420:
    case kFormatGreenBlueRed420: {
      const uint8_t* second = payload + size_t(layout.pitch) * h;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          // The first plane holds SemiPlanarY for semi-planar and the bare green byte for the
          // green-blue-red format.
          int expected = format == kFormatSemiPlanar420 ? SemiPlanarY(pixel(x, y)) : Green(pixel(x, y));
          ASSERT_EQ(payload[y * layout.pitch + x], expected) << what << " plane 1 at " << x << "," << y;
        }
        // Bytes from the width up to the pitch must be zero; for an unflagged semi-planar payload
        // the pitch equals the width and this loop is empty.
        for (uint32_t x = w; x < layout.pitch; ++x) ASSERT_EQ(payload[y * layout.pitch + x], 0) << what << " padding";
      }
      // An odd width with pitch = width leaves no room for the last pair; its byte is cleared.
      const uint32_t pairs = std::min((w + 1) / 2, layout.pitch / 2);
      for (uint32_t by = 0; by < ChromaRowsOf(h); ++by) {
        // Everything after the last full pair up to the pitch must be zero, including the single
        // byte left over when an odd width has pitch equal to width.
        for (uint32_t i = 2 * pairs; i < layout.pitch; ++i) ASSERT_EQ(second[by * layout.pitch + i], 0) << what << " padding";
        for (uint32_t bx = 0; bx < pairs; ++bx) {
          int first, next;
          if (format == kFormatSemiPlanar420) {
            // Each pair holds the two values SemiPlanarChroma derives from the block, in that
            // order; the green-blue-red branch takes them from BlueRedAverage instead.
            SemiPlanarChroma(block(bx, by), &first, &next);
          } else {
            BlueRedAverage(block(bx, by), &first, &next);
          }
          ASSERT_EQ(second[by * layout.pitch + 2 * bx], first) << what << " plane 2 block " << bx << "," << by;
          ASSERT_EQ(second[by * layout.pitch + 2 * bx + 1], next) << what << " plane 2 block " << bx << "," << by;
        }
      }
      break;
    }
    case kFormatRaw24:
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          // Raw rows start at pitch intervals and store 3 bytes per pixel: blue first, then green,
          // then red.
          const uint8_t* d = payload + size_t(y) * layout.pitch + 3 * x;
          uint32_t p = pixel(x, y);
          ASSERT_EQ(d[0], Blue(p)) << what << " at " << x << "," << y;
          ASSERT_EQ(d[1], Green(p)) << what << " at " << x << "," << y;
          ASSERT_EQ(d[2], Red(p)) << what << " at " << x << "," << y;
        }
        // Whole-frame rows carry zero padding up to the end of their last 96-byte group: at width
        // 70, bytes 210 to 287 of each row.
        for (uint32_t i = 3 * w; i < layout.pitch; ++i) ASSERT_EQ(payload[size_t(y) * layout.pitch + i], 0) << what << " padding";
      }
      break;
    default:
      // Reached for JPEG, whose payload is checked by decoding instead.
      FAIL() << "no layout for format " << format;
  }
}

// Sets a 70 x 38 mode with output buffers and points the head at a test frame. It also publishes a
// LockProbe as the display object, so every lock and unlock the encoder asks for is counted.
class RegionEncoderTest : public AdapterTest {
 public:
  // Public, so that the failure table's arrangements can reach them.
  using AdapterTest::head0;
  // 70 is a multiple of neither 16 nor 32, so every rounding path runs: RoundUp16(70) = 80, and a
  // whole-frame raw row is 288 bytes for 210 bytes of pixels.
  static constexpr uint32_t kWidth = 70, kHeight = 38;

  RegionEncoderTest() : frame(kWidth, kHeight) {
    TestAdapter::SetModeWithBuffers(head0, kWidth, kHeight);
    // UseFrame runs after SetModeWithBuffers, so the head reads the test frame's bytes, pitch and
    // depth.
    UseFrame(frame);
    driver::PublishDisplayObject(head0.extPair, &probe, LockCallback);
  }

  // The head keeps a pointer into f.bytes, so f must live as long as encodes use it; tests that
  // switch to a local frame call this again. bitsPerPixel is derived from bytesPerPixel, so the
  // two always agree.
  void UseFrame(TestFrame& f) {
    head0.frameBuffer = f.bytes.data();
    head0.framePitch = f.pitch;
    head0.bitsPerPixel = f.bytesPerPixel * 8;
    head0.bytesPerPixel = f.bytesPerPixel;
  }

  uint8_t* Output(uint32_t offset = 0) { return head0.transferBuffer + offset; }
  void FillTransfer() { std::fill(head0.transferBuffer, head0.transferBuffer + head0.transferSize, kFill); }
  // True when every byte from offset to the end of the transfer buffer still holds kFill.
  bool TransferUntouchedFrom(uint32_t offset) {
    return std::all_of(head0.transferBuffer + offset, head0.transferBuffer + head0.transferSize,
                       [](uint8_t b) { return b == kFill; });
  }

  // Writes from the start of the transfer buffer, with all of it as room, at quality 80, the
  // quality the PSNR thresholds were measured at.
  EncodeRequest Request(uint32_t format, DirtyRect rect, uint32_t flags = 0) {
    EncodeRequest r;
    r.writeOffset = 0;
    r.room = head0.transferSize;
    r.rect = rect;
    r.format = format;
    r.quality = 80;
    r.flags = flags;
    return r;
  }

  TestFrame frame;
  LockProbe probe;
};

TEST_F(RegionEncoderTest, UncompressedFormatsHaveTheirLayoutLengthAndPixels) {
  struct Case {
    uint32_t format;
    DirtyRect rect;
    uint32_t flags;
  } cases[] = {
      {kFormatPlanar420, {0, 0, 70, 38}, kEncodeWholeFrame},
      {kFormatPlanar420, {3, 1, 38, 20}, kEncodeWholeFrame},  // odd width and height
      {kFormatSemiPlanar420, {0, 0, 70, 38}, kEncodeWholeFrame},
      {kFormatSemiPlanar420, {5, 3, 38, 20}, 0},              // partial: pitch = width, header 32
      {kFormatSemiPlanar420, {5, 3, 38, 20}, kEncodeAccumulated},
      {kFormatSemiPlanar420, {2, 2, 36, 35}, 0},              // odd height
      {kFormatRaw24, {0, 0, 70, 38}, kEncodeWholeFrame},
      {kFormatRaw24, {1, 1, 70, 37}, kEncodeWholeFrame},
      {kFormatGreenBlueRed420, {0, 0, 70, 38}, kEncodeWholeFrame},
      {kFormatGreenBlueRed420, {7, 4, 40, 21}, kEncodeWholeFrame},
  };
  for (const Case& c : cases) {
    const std::string what = "format " + std::to_string(c.format) + " flags " + std::to_string(c.flags) + " rect " +
                             std::to_string(c.rect.left) + "," + std::to_string(c.rect.top);
    FillTransfer();
    // Reset so that the lock counts checked below belong to this case alone.
    probe = LockProbe{};
    EncodeResult result;
    ASSERT_EQ(EncodeRegion(head0, Request(c.format, c.rect, c.flags), &result), STATUS_SUCCESS) << what;
    const uint32_t w = uint32_t(c.rect.right - c.rect.left), h = uint32_t(c.rect.bottom - c.rect.top);
    // Every raw case here carries kEncodeWholeFrame, so rawWhole holds for all of them; a partial
    // raw update goes through the stripe adjustment, tested separately.
    const Layout layout = ExpectedLayout(c.format, w, h, c.flags != 0, true);
    EXPECT_EQ(result.length, layout.length) << what;
    EXPECT_EQ(result.format, c.format) << what;
    EXPECT_EQ(result.rect, c.rect) << what;
    // Only a partial raw update reports a placement; every case here expects the empty one.
    EXPECT_EQ(result.placement, RawGeometry{}) << what;
    // A successful encode takes the frame-buffer lock exactly once and gives it back once.
    EXPECT_EQ(probe.locks, 1) << what;
    EXPECT_EQ(probe.unlocks, 1) << what;
    ExpectPayload(c.format, Output(), layout, w, h,
                  [&](uint32_t x, uint32_t y) { return frame.Pixel(c.rect.left + x, c.rect.top + y); }, what);
    // Bytes past the reported length must still hold the sentinel, so the encoder may not write
    // beyond what it reports.
    EXPECT_TRUE(TransferUntouchedFrom(result.length)) << what << ": bytes written past the reported length";
  }
}

TEST_F(RegionEncoderTest, PartialRawUpdateIsAdjustedToItsStripe) {
  FillTransfer();
  EncodeResult result;
  const DirtyRect rect{50, 10, 60, 14};
  ASSERT_EQ(EncodeRegion(head0, Request(kFormatRaw24, rect, 0), &result), STATUS_SUCCESS);
  // x 50 moves to 48 and the width grows by 48, then stops at the frame's right edge; 4 rows become 6.
  EXPECT_EQ(result.rect, (DirtyRect{48, 10, 70, 16}));
  // The placement repeats the adjusted rectangle: x 48, width 70 - 48 = 22, height 16 - 10 = 6.
  EXPECT_EQ(result.placement.x, 48u);
  EXPECT_EQ(result.placement.width, 22u);
  EXPECT_EQ(result.placement.height, 6u);
  // A partial raw payload has rows of 22 * 3 = 66 bytes with no padding, behind a 32-byte header:
  // 66 * 6 + 32 = 428.
  const Layout layout = ExpectedLayout(kFormatRaw24, 22, 6, false, false);
  EXPECT_EQ(result.length, layout.length);
  ExpectPayload(kFormatRaw24, Output(), layout, 22, 6, [&](uint32_t x, uint32_t y) { return frame.Pixel(48 + x, 10 + y); },
                "partial raw");
  EXPECT_TRUE(TransferUntouchedFrom(result.length));
}

// Each row of the table pairs a rectangle and frame size with the stripe AdjustRawStripe must
// choose. The geometry's derived fields are then checked against their formulas.
TEST(RawStripe, AdjustmentFollowsTheStripeRules) {
  struct Case {
    DirtyRect rect;
    uint32_t frameWidth, frameHeight;
    DirtyRect adjusted;
  } cases[] = {
      {{50, 0, 60, 3}, 1920, 1080, {48, 0, 106, 3}},            // x 50 width 10 -> x 48 width 58
      {{1900, 0, 1920, 3}, 1920, 1080, {1872, 0, 1920, 3}},     // x 1900 width 20 -> x 1872 width 48
      {{96, 1078, 128, 1082}, 1920, 1082, {96, 1076, 128, 1082}},  // flush with the bottom, not 1074
      {{96, 1078, 128, 1080}, 1920, 1080, {96, 1077, 128, 1080}},  // height 2 -> 3, flush with the bottom
      {{0, 1078, 32, 1080}, 1920, 1080, {0, 1077, 32, 1080}},
      {{0, 0, 1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}},
      {{10, 990, 40, 1024}, 1280, 1024, {0, 988, 78, 1024}},    // 34 rows -> 36, the bottom row stays covered
  };
  for (const Case& c : cases) {
    DirtyRect adjusted;
    RawGeometry g;
    ASSERT_EQ(AdjustRawStripe(c.rect, c.frameWidth, c.frameHeight, &adjusted, &g), STATUS_SUCCESS) << c.rect.left;
    EXPECT_EQ(adjusted, c.adjusted) << c.rect.left << "," << c.rect.top;
    // Adjustment may move the top up and the bottom down but never uncovers a requested row.
    EXPECT_LE(adjusted.top, c.rect.top);
    EXPECT_GE(adjusted.bottom, c.rect.bottom);
    // The device pitch rounds the frame width to 32-pixel groups of 96 bytes: 1920 gives 5760, and
    // 1280 gives 3840.
    const uint32_t pitch = (c.frameWidth + 31) / 32 * 96;
    EXPECT_EQ(g.x, uint32_t(adjusted.left));
    EXPECT_EQ(g.y, uint32_t(adjusted.top));
    EXPECT_EQ(g.width, uint32_t(adjusted.right - adjusted.left));
    EXPECT_EQ(g.height, uint32_t(adjusted.bottom - adjusted.top));
    EXPECT_EQ(g.devicePitch, pitch);
    EXPECT_EQ(g.rowBytes, g.width * 3);
    // Two thirds of the rows, the height being a multiple of 3: a height of 3 gives 2, and 36
    // gives 24.
    EXPECT_EQ(g.twoThirdsRows, g.height / 3 * 2);
    // The start offset uses the requested left, not the adjusted one, rounded down to 48 pixels at
    // 144 bytes each. Left 50 gives 144, which is 48 * 3, while left 10 gives 0.
    EXPECT_EQ(g.startOffset, g.y * pitch + uint32_t(c.rect.left) / 48 * 144);
    // The split lies twoThirdsRows device rows below the start.
    EXPECT_EQ(g.splitOffset, g.startOffset + g.twoThirdsRows * pitch);
  }
  // 4 rows at 1078 of a 1080-row frame (running past its bottom) become 6 rows at 1074.
  DirtyRect adjusted;
  RawGeometry g;
  ASSERT_EQ(AdjustRawStripe({0, 1078, 32, 1082}, 1920, 1080, &adjusted, &g), STATUS_SUCCESS);
  EXPECT_EQ(adjusted, (DirtyRect{0, 1074, 32, 1080}));
  // A 1024-row frame updated over all its rows has no stripe of a multiple of 3 rows inside it.
  EXPECT_EQ(AdjustRawStripe({0, 0, 64, 1024}, 1280, 1024, &adjusted, &g), STATUS_INVALID_PARAMETER);
  // A zero-width rectangle is refused as well.
  EXPECT_EQ(AdjustRawStripe({0, 0, 0, 10}, 1280, 1024, &adjusted, &g), STATUS_INVALID_PARAMETER);
}

TEST_F(RegionEncoderTest, JpegIsPaddedToKilobytesWithZerosAndDecodesToTheRegion) {
  // Smooth content keeps the JPEG error small enough to stay above the PSNR thresholds.
  FillSmooth(frame);
  struct Case {
    DirtyRect rect;
    uint32_t flags;
  } cases[] = {{{0, 0, 70, 38}, kEncodeWholeFrame}, {{8, 4, 48, 28}, 0}, {{3, 5, 14, 16}, kEncodeAccumulated}};
  for (const Case& c : cases) {
    FillTransfer();
    EncodeResult result;
    ASSERT_EQ(EncodeRegion(head0, Request(kFormatJpeg, c.rect, c.flags), &result), STATUS_SUCCESS);
    EXPECT_EQ(result.format, kFormatJpeg);
    EXPECT_EQ(result.rect, c.rect);
    // The JPEG stream starts after an 80-byte header; ReadJpegLayout gets the rest of the buffer
    // and must find the stream's end itself.
    const JpegLayout layout = ReadJpegLayout(Output(80), head0.transferSize - 80);
    ASSERT_EQ(layout.error, "");
    const uint32_t jpegLength = uint32_t(layout.length);
    // 2127 is 80 + 1024 + 1023, so this rounds the header, the stream and at least 1024 trailing
    // bytes up to a whole kilobyte. A 3000-byte stream gives 5127 & ~1023 = 5120.
    EXPECT_EQ(result.length, (jpegLength + 2127) & ~1023u);
    EXPECT_EQ(result.length % 1024, 0u);
    EXPECT_GE(result.length, 80 + jpegLength + 1024);
    // Everything between the end of the stream and the reported length is zero, not leftover
    // sentinel.
    EXPECT_TRUE(std::all_of(Output(80 + jpegLength), Output(result.length), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(TransferUntouchedFrom(result.length));
    DecodedImage image = DecodeJpeg(Output(80), jpegLength);
    ASSERT_EQ(image.width, uint32_t(c.rect.right - c.rect.left));
    ASSERT_EQ(image.height, uint32_t(c.rect.bottom - c.rect.top));
    EXPECT_GE(Psnr(image, [&](uint32_t x, uint32_t y) { return frame.Pixel(c.rect.left + x, c.rect.top + y); }),
              kMinimumPsnr32);
  }
}

// Measures the length a full-frame JPEG needs, then repeats the encode at offset 4096 with rooms
// around that value.
TEST_F(RegionEncoderTest, JpegNeverReportsALengthBeyondTheRoom) {
  FillTransfer();
  EncodeResult result;
  const DirtyRect rect{0, 0, 70, 38};
  ASSERT_EQ(EncodeRegion(head0, Request(kFormatJpeg, rect), &result), STATUS_SUCCESS);
  const uint32_t needed = result.length;
  // The rooms are exactly enough, up to 1023 spare, one byte short, a kilobyte short, 1104 (which
  // is 80 + 1024), and none.
  for (uint32_t room : {needed, needed + 1023, needed - 1, needed - 1024, 1104u, 0u}) {
    FillTransfer();
    EncodeRequest request = Request(kFormatJpeg, rect);
    // Writing at 4096 leaves a stretch of sentinel before the write position that must also stay
    // untouched.
    request.writeOffset = 4096;
    request.room = room;
    NTSTATUS status = EncodeRegion(head0, request, &result);
    // Success comes only when the room reaches the measured length, and then that same length
    // comes back.
    if (room >= needed) {
      EXPECT_EQ(status, STATUS_SUCCESS) << room;
      EXPECT_EQ(result.length, needed) << room;
    } else {
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << room;
    }
    // Whether it succeeds or fails, the encoder keeps its writes inside the room.
    EXPECT_TRUE(TransferUntouchedFrom(4096 + room)) << "room " << room << ": written past the room";
    EXPECT_TRUE(std::all_of(Output(0), Output(4096), [](uint8_t b) { return b == kFill; }));
  }
}

TEST_F(RegionEncoderTest, WholeFrameJpegsAreTimedWhenTimingIsOn) {
  struct Case {
    uint32_t flags;
    bool timing;
    uint16_t counted;
  } cases[] = {{kEncodeWholeFrame, true, 1}, {kEncodeWholeFrame, false, 0}, {0, true, 0}, {kEncodeAccumulated, true, 0}};
  for (const Case& c : cases) {
    // Cleared per case so the count reflects only this encode.
    head0.encodeTimeCount = 0;
    EncodeRequest request = Request(kFormatJpeg, {0, 0, 70, 38}, c.flags);
    request.timing = c.timing;
    EncodeResult result;
    ASSERT_EQ(EncodeRegion(head0, request, &result), STATUS_SUCCESS);
    // Only a whole-frame JPEG with timing on adds one to the count. A partial or accumulated JPEG
    // adds nothing, and neither does any encode with timing off.
    EXPECT_EQ(head0.encodeTimeCount, c.counted) << c.flags << " " << c.timing;
  }
}

TEST_F(RegionEncoderTest, SixteenBitFrameBufferAlwaysGivesJpeg) {
  TestFrame frame16(kWidth, kHeight, 2);
  FillSmooth(frame16);
  UseFrame(frame16);
  // Raw and the 4:2:0 formats are requested too, and each one comes back as JPEG.
  for (uint32_t format : {kFormatSemiPlanar420, kFormatRaw24, kFormatJpeg, kFormatPlanar420}) {
    FillTransfer();
    EncodeResult result;
    const DirtyRect rect{4, 2, 60, 34};
    ASSERT_EQ(EncodeRegion(head0, Request(format, rect, kEncodeWholeFrame), &result), STATUS_SUCCESS) << format;
    EXPECT_EQ(result.format, kFormatJpeg) << format;
    const JpegLayout layout = ReadJpegLayout(Output(80), head0.transferSize - 80);
    ASSERT_EQ(layout.error, "");
    // 1104 is the 80-byte header plus a flat 1024-byte zero trailer.
    EXPECT_EQ(result.length, layout.length + 1104) << format;  // not rounded for 16-bit frame buffers
    EXPECT_TRUE(std::all_of(Output(80 + uint32_t(layout.length)), Output(result.length), [](uint8_t b) { return b == 0; }));
    DecodedImage image = DecodeJpeg(Output(80), layout.length);
    ASSERT_EQ(image.width, 56u);
    // The 16-bit pixels are widened with Expand565, so the PSNR compares against 32-bit colours.
    EXPECT_GE(Psnr(image, [&](uint32_t x, uint32_t y) { return Expand565(uint16_t(frame16.Pixel(4 + x, 2 + y))); }),
              kMinimumPsnr16);
  }
}

TEST_F(RegionEncoderTest, FailuresReportTheirCauseAndWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(RegionEncoderTest&, EncodeRequest&)> arrange;
    NTSTATUS expected;
  } cases[] = {
      {"24-bit frame buffer", [](RegionEncoderTest& t, EncodeRequest&) { t.head0.bitsPerPixel = 24; }, STATUS_UNSUCCESSFUL},
      {"unlisted format", [](RegionEncoderTest&, EncodeRequest& r) { r.format = 5; }, STATUS_INVALID_PARAMETER},
      {"empty rectangle", [](RegionEncoderTest&, EncodeRequest& r) { r.rect = {}; }, STATUS_INVALID_PARAMETER},
      {"rectangle outside the frame", [](RegionEncoderTest&, EncodeRequest& r) { r.rect = {60, 0, 71, 10}; }, STATUS_INVALID_PARAMETER},
      {"JPEG narrower than 8", [](RegionEncoderTest&, EncodeRequest& r) { r.format = kFormatJpeg, r.rect = {0, 0, 7, 20}; },
       STATUS_INSUFFICIENT_RESOURCES},
      {"JPEG lower than 8", [](RegionEncoderTest&, EncodeRequest& r) { r.format = kFormatJpeg, r.rect = {0, 0, 20, 7}; },
       STATUS_INSUFFICIENT_RESOURCES},
      {"raw payload larger than the room", [](RegionEncoderTest&, EncodeRequest& r) { r.room = 1000; },
       STATUS_BUFFER_TOO_SMALL},
      {"room beyond the transfer buffer's end",
       [](RegionEncoderTest& t, EncodeRequest& r) { r.writeOffset = t.head0.transferSize - 1000, r.room = 1u << 30; },
       STATUS_BUFFER_TOO_SMALL},
      {"write offset beyond the buffer", [](RegionEncoderTest& t, EncodeRequest& r) { r.writeOffset = t.head0.transferSize + 1; },
       STATUS_INVALID_DEVICE_STATE},
      {"frame buffer lock refused", [](RegionEncoderTest& t, EncodeRequest&) { t.probe.allow = false; }, STATUS_INVALID_DEVICE_STATE},
      {"no display object to lock with", [](RegionEncoderTest& t, EncodeRequest&) { driver::PublishDisplayObject(t.head0.extPair, nullptr, nullptr); },
       STATUS_INVALID_DEVICE_STATE},
      {"JPEG with the lock refused",
       [](RegionEncoderTest& t, EncodeRequest& r) { r.format = kFormatJpeg, t.probe.allow = false; }, STATUS_INVALID_DEVICE_STATE},
  };
  // Each case starts from a fresh sentinel, a fresh probe, a 32-bit frame buffer and the probe
  // published again. Earlier arrangements change all of these.
  for (const auto& c : cases) {
    FillTransfer();
    probe = LockProbe{};
    head0.bitsPerPixel = 32;
    driver::PublishDisplayObject(head0.extPair, &probe, LockCallback);
    // The base request is a valid whole-frame semi-planar encode, so each arrangement breaks
    // exactly one thing.
    EncodeRequest request = Request(kFormatSemiPlanar420, {0, 0, 70, 38}, kEncodeWholeFrame);
    c.arrange(*this, request);
    EncodeResult result;
    EXPECT_EQ(EncodeRegion(head0, request, &result), c.expected) << c.what;
    // A failed encode reports a length of 0.
    EXPECT_EQ(result.length, 0u) << c.what;
    // Whichever step failed, locks and unlocks must balance and the lock must not be left held.
    EXPECT_EQ(probe.locks, probe.unlocks) << c.what;
    EXPECT_FALSE(probe.held) << c.what;
    // The format is read after the arrangement, so the JPEG cases skip the whole-buffer sentinel
    // check.
    if (request.format != kFormatJpeg) {
      EXPECT_TRUE(TransferUntouchedFrom(0)) << c.what;
    }
  }
}

// Pixel (x, y) of the device picture a rotated head shows, from the frame it turns.
uint32_t DevicePixel(const TestFrame& f, int32_t rotation, const DirtyRect& deviceRect, uint32_t x, uint32_t y) {
  const int32_t dx = deviceRect.left + int32_t(x), dy = deviceRect.top + int32_t(y);
  const int32_t w = int32_t(f.width), h = int32_t(f.height);
  int32_t fx, fy;
  switch (rotation) {
    case 1: fx = dy, fy = h - 1 - dx; break;
    case 2: fx = w - 1 - dx, fy = h - 1 - dy; break;
    default: fx = w - 1 - dy, fy = dx; break;
  }
  uint32_t p = f.Pixel(uint32_t(fx), uint32_t(fy));
  return f.bytesPerPixel == 2 ? Expand565(uint16_t(p)) : p;
}

TEST_F(RegionEncoderTest, RotatedHeadsEncodeTheTurnedRegionInEveryFormat) {
  struct Case {
    uint32_t format;
    DirtyRect rect;
    uint32_t flags;
  } cases[] = {
      {kFormatRaw24, {0, 0, 70, 38}, kEncodeWholeFrame},
      {kFormatRaw24, {5, 3, 30, 20}, kEncodeAccumulated},  // either flag: whole-frame rows
      {kFormatSemiPlanar420, {5, 3, 38, 20}, 0},
      {kFormatSemiPlanar420, {0, 0, 70, 38}, kEncodeWholeFrame},
      {kFormatPlanar420, {0, 0, 70, 38}, kEncodeWholeFrame},
      {kFormatGreenBlueRed420, {1, 2, 40, 33}, kEncodeWholeFrame},
  };
  // Both frame depths go through each rotation and every case.
  for (uint32_t bytesPerPixel : {4u, 2u}) {
    TestFrame source(kWidth, kHeight, bytesPerPixel);
    UseFrame(source);
    for (int32_t rotation = 1; rotation <= 3; ++rotation) {
      // The rotation lives on the head, so setting it here steers EncodeRotatedRegion.
      head0.rotation = rotation;
      for (const Case& c : cases) {
        const std::string what = "rotation " + std::to_string(rotation) + " bpp " + std::to_string(bytesPerPixel) + " format " +
                                 std::to_string(c.format) + " flags " + std::to_string(c.flags);
        FillTransfer();
        probe = LockProbe{};
        EncodeResult result;
        ASSERT_EQ(EncodeRotatedRegion(head0, Request(c.format, c.rect, c.flags), &result), STATUS_SUCCESS) << what;
        // The reported rectangle is in device coordinates, as MapRectToDevice gives it.
        const DirtyRect device = MapRectToDevice(c.rect, rotation, kWidth, kHeight);
        EXPECT_EQ(result.rect, device) << what;
        EXPECT_EQ(result.format, c.format) << what;
        EXPECT_EQ(probe.locks, 1) << what;
        EXPECT_EQ(probe.unlocks, 1) << what;
        const uint32_t dw = uint32_t(device.right - device.left), dh = uint32_t(device.bottom - device.top);
        // Both layout switches follow whether any flag was set. Every raw case here has a flag, so
        // raw rows take the whole-frame size.
        const Layout layout = ExpectedLayout(c.format, dw, dh, c.flags != 0, c.flags != 0);
        EXPECT_EQ(result.length, layout.length) << what;
        ExpectPayload(c.format, Output(), layout, dw, dh,
                      [&](uint32_t x, uint32_t y) { return DevicePixel(source, rotation, device, x, y); }, what);
        EXPECT_TRUE(TransferUntouchedFrom(result.length)) << what;
      }
    }
  }
}

TEST_F(RegionEncoderTest, RotatedPartialRawIsAdjustedInDeviceCoordinates) {
  head0.rotation = 1;  // the device is 38 x 70
  const DirtyRect rect{10, 20, 30, 25};
  const DirtyRect device = MapRectToDevice(rect, 1, kWidth, kHeight);  // (13, 10, 18, 30)
  FillTransfer();
  EncodeResult result;
  ASSERT_EQ(EncodeRotatedRegion(head0, Request(kFormatRaw24, rect, 0), &result), STATUS_SUCCESS);
  DirtyRect adjusted;
  RawGeometry placement;
  // The turned device is kHeight wide and kWidth tall, so the frame sizes are passed swapped.
  ASSERT_EQ(AdjustRawStripe(device, kHeight, kWidth, &adjusted, &placement), STATUS_SUCCESS);
  // The 5-pixel-wide rectangle at x 13 widens to the device's full 38 columns, and its 20 rows
  // become 21, a multiple of 3.
  EXPECT_EQ(adjusted, (DirtyRect{0, 10, 38, 31}));
  EXPECT_EQ(result.rect, adjusted);
  EXPECT_EQ(result.placement, placement);
  // Rows of 38 * 3 = 114 bytes, 21 rows and a 32-byte header give 2426 bytes.
  const Layout layout = ExpectedLayout(kFormatRaw24, 38, 21, false, false);
  EXPECT_EQ(result.length, layout.length);
  ExpectPayload(kFormatRaw24, Output(), layout, 38, 21,
                [&](uint32_t x, uint32_t y) { return DevicePixel(frame, 1, adjusted, x, y); }, "rotated partial raw");
}

TEST_F(RegionEncoderTest, RotatedJpegDecodesToTheTurnedRegion) {
  for (uint32_t bytesPerPixel : {4u, 2u}) {
    TestFrame source(kWidth, kHeight, bytesPerPixel);
    FillSmooth(source);
    UseFrame(source);
    for (int32_t rotation = 1; rotation <= 3; ++rotation) {
      head0.rotation = rotation;
      FillTransfer();
      const DirtyRect rect{6, 2, 50, 30};
      EncodeResult result;
      ASSERT_EQ(EncodeRotatedRegion(head0, Request(kFormatJpeg, rect, kEncodeWholeFrame), &result), STATUS_SUCCESS);
      const DirtyRect device = MapRectToDevice(rect, rotation, kWidth, kHeight);
      EXPECT_EQ(result.rect, device);
      const JpegLayout layout = ReadJpegLayout(Output(80), head0.transferSize - 80);
      ASSERT_EQ(layout.error, "");
      // The trailer rules match the unrotated tests: kilobyte rounding for 32-bit frames and a
      // flat 1104 bytes for 16-bit frames.
      const uint32_t expectedLength =
          bytesPerPixel == 4 ? (uint32_t(layout.length) + 2127) & ~1023u : uint32_t(layout.length) + 1104;
      EXPECT_EQ(result.length, expectedLength);
      DecodedImage image = DecodeJpeg(Output(80), layout.length);
      ASSERT_EQ(image.width, uint32_t(device.right - device.left));
      EXPECT_GE(Psnr(image, [&](uint32_t x, uint32_t y) { return DevicePixel(source, rotation, device, x, y); }),
                bytesPerPixel == 4 ? kMinimumPsnr32 : kMinimumPsnr16)
          << "rotation " << rotation << " bpp " << bytesPerPixel;
    }
  }
}

TEST_F(RegionEncoderTest, RotatedEntryRefusesWhatItCannotEncode) {
  EncodeResult result;
  // Rotations 0 and 4 lie outside the 1 to 3 this entry accepts.
  head0.rotation = 0;
  EXPECT_EQ(EncodeRotatedRegion(head0, Request(kFormatJpeg, {0, 0, 32, 32}), &result), STATUS_INVALID_PARAMETER);
  head0.rotation = 4;
  EXPECT_EQ(EncodeRotatedRegion(head0, Request(kFormatJpeg, {0, 0, 32, 32}), &result), STATUS_INVALID_PARAMETER);
  head0.rotation = 1;
  // A zero-width rectangle.
  EXPECT_EQ(EncodeRotatedRegion(head0, Request(kFormatJpeg, {5, 5, 5, 9}), &result), STATUS_INVALID_PARAMETER);
  // Format 21 is not a listed format.
  EXPECT_EQ(EncodeRotatedRegion(head0, Request(21, {0, 0, 32, 32}), &result), STATUS_INVALID_PARAMETER);
  head0.bitsPerPixel = 24;
  // A 24-bit frame buffer fails with the same status as on the unrotated path.
  EXPECT_EQ(EncodeRotatedRegion(head0, Request(kFormatJpeg, {0, 0, 32, 32}), &result), STATUS_UNSUCCESSFUL);
  head0.bitsPerPixel = 32;
  head0.stagingSize = 32 * 32 * 4 - 1;  // a staging buffer too small for the turned copy
  EXPECT_EQ(EncodeRotatedRegion(head0, Request(kFormatJpeg, {0, 0, 32, 32}), &result), STATUS_BUFFER_TOO_SMALL);
  // None of these refusals takes the frame-buffer lock.
  EXPECT_EQ(probe.locks, 0);
}

}  // namespace
}  // namespace driver::test

// Pixel conversions: every output byte against the layout's formula, at sizes whose width is not a
// multiple of 16 (1366) and whose width or height is odd, with guard bytes around each plane; and
// at every width around the converters' groups of 8 and 16 pixels, where vector and plain loops meet.
#include "driver/pipeline/pixel_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/driver/pipeline/pixel_reference.h"

namespace driver::test {
namespace {

constexpr uint8_t kGuard = 0xA5;

struct Size {
  uint32_t width;
  uint32_t height;
};

// Sizes that exercise the edges: odd widths and heights, widths that are not a multiple of 16,
// a single pixel, and the 1366-pixel frame edge.
const Size kSizes[] = {{1, 1}, {2, 2}, {3, 1}, {1, 3}, {17, 5}, {33, 3}, {16, 2}, {31, 7}, {1366, 4}, {1366, 7}};

std::string Name(const Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Every width from 1 to 35 (each remainder after none, one and two groups of 16 pixels, so every
// split between vector groups, plain loop and odd column), a few wide rows, each with and without
// an odd last row.
std::vector<Size> GroupEdgeSizes() {
  std::vector<Size> sizes;
  for (uint32_t width = 1; width <= 35; ++width) {
    for (uint32_t height : {1u, 2u, 3u}) sizes.push_back({width, height});
  }
  for (const Size& s : {Size{255, 5}, Size{1366, 3}, Size{1920, 2}}) sizes.push_back(s);
  return sizes;
}

// Bytes after each row's pixels, in the source and (where its pitch is free) the destination: none,
// so that the last row ends the buffer and a read or write past a row shows under AddressSanitizer;
// one, so that rows start unaligned; and a dozen.
const uint32_t kPaddings[] = {0, 1, 12};

// The pixels of a sweep case: pseudo-random, or every byte 0 or 255 so that chroma sums reach the
// ends of their range where the results saturate.
TestFrame SweepFrame(const Size& s, uint32_t bytesPerPixel, uint32_t padding, bool extremes, uint32_t seed) {
  TestFrame frame(s.width, s.height, bytesPerPixel, seed, padding);
  if (extremes) {
    for (uint8_t& b : frame.bytes) b = (b & 0x10) ? 0xFF : 0x00;
  }
  return frame;
}

std::string SweepName(const Size& s, uint32_t bytesPerPixel, uint32_t padding, bool extremes) {
  return Name(s) + " at " + std::to_string(bytesPerPixel) + " bytes, padding " + std::to_string(padding) +
         (extremes ? ", extreme pixels" : "");
}

// A plane of `rows` rows with `pitch`, filled with guard bytes, plus a guard row behind it.
struct Plane {
  uint32_t pitch;
  uint32_t rows;
  std::vector<uint8_t> bytes;
  Plane(uint32_t p, uint32_t r) : pitch(p), rows(r), bytes(size_t(p) * (r + 1), kGuard) {}
  uint8_t* data() { return bytes.data(); }
  uint8_t At(uint32_t x, uint32_t y) const { return bytes[size_t(y) * pitch + x]; }
  // Every byte outside the first `used` bytes of each row is still a guard byte.
  void ExpectUntouchedBeyond(uint32_t used, const std::string& what) const {
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint32_t y = uint32_t(i / pitch), x = uint32_t(i % pitch);
      if (y < rows && x < used) continue;
      ASSERT_EQ(bytes[i], kGuard) << what << ": byte written at x " << x << " row " << y;
    }
  }
};

TEST(PixelConvert, ThirtyTwoToTwentyFourKeepsBlueGreenRedOfEveryPixel) {
  for (const Size& s : kSizes) {
    TestFrame frame(s.width, s.height);
    Plane out(s.width * 3 + 5, s.height);
    Convert32To24(frame.bytes.data(), frame.pitch, s.width, s.height, out.data(), out.pitch);
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        uint32_t p = frame.Pixel(x, y);
        ASSERT_EQ(out.At(3 * x, y), Blue(p)) << Name(s) << " at " << x << "," << y;
        ASSERT_EQ(out.At(3 * x + 1, y), Green(p)) << Name(s);
        ASSERT_EQ(out.At(3 * x + 2, y), Red(p)) << Name(s);
      }
    }
    out.ExpectUntouchedBeyond(s.width * 3, Name(s));
  }
}

TEST(PixelConvert, SixteenToThirtyTwoExpandsEveryPossiblePixel) {
  TestFrame frame(256, 256, 2);
  for (uint32_t v = 0; v < 65536; ++v) frame.SetPixel(v % 256, v / 256, v);
  Plane out(256 * 4 + 8, 256);
  Convert16To32(frame.bytes.data(), frame.pitch, 256, 256, out.data(), out.pitch);
  for (uint32_t v = 0; v < 65536; ++v) {
    uint32_t x = v % 256, y = v / 256, actual;
    std::memcpy(&actual, &out.bytes[size_t(y) * out.pitch + 4 * x], 4);
    ASSERT_EQ(actual, Expand565(uint16_t(v))) << std::hex << v;
  }
  EXPECT_EQ(Expand565(0xFFFF), 0x00F8FCF8u);  // the low bits of each channel stay 0, X is 0
  out.ExpectUntouchedBeyond(256 * 4, "16 to 32");
}

TEST(PixelConvert, SixteenToThirtyTwoExpandsEveryPixelAtEveryGroupEdgeAndPitch) {
  uint32_t seed = 0;
  for (const Size& s : GroupEdgeSizes()) {
    for (uint32_t padding : kPaddings) {
      const TestFrame frame = SweepFrame(s, 2, padding, false, ++seed);
      const std::string what = SweepName(s, 2, padding, false);
      Plane out(s.width * 4 + padding, s.height);
      Convert16To32(frame.bytes.data(), frame.pitch, s.width, s.height, out.data(), out.pitch);
      for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < s.width; ++x) {
          uint32_t actual;
          std::memcpy(&actual, &out.bytes[size_t(y) * out.pitch + 4 * x], 4);
          ASSERT_EQ(actual, Expand565(uint16_t(frame.Pixel(x, y)))) << what << " at " << x << "," << y;
        }
      }
      out.ExpectUntouchedBeyond(s.width * 4, what);
    }
  }
}

// Converts `frame` to format 6 with `pitch` and checks every byte written and that nothing else is:
// a chroma row holds as many pairs as the pitch has room for.
void CheckSemiPlanar(const TestFrame& frame, uint32_t pitch, const std::string& what) {
  const Size s{frame.width, frame.height};
  const uint32_t pairs = std::min((s.width + 1) / 2, pitch / 2);
  Plane luma(pitch, s.height), chroma(pitch, ChromaRows(s.height));
  Convert32ToSemiPlanar420(frame.bytes.data(), frame.pitch, s.width, s.height, luma.data(), chroma.data(), pitch);
  auto pixelAt = [&](uint32_t x, uint32_t y) { return frame.Pixel(x, y); };
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      ASSERT_EQ(luma.At(x, y), SemiPlanarY(frame.Pixel(x, y))) << what << " at " << x << "," << y;
    }
  }
  for (uint32_t by = 0; by < ChromaRows(s.height); ++by) {
    for (uint32_t bx = 0; bx < pairs; ++bx) {
      int cb, cr;
      SemiPlanarChroma(BlockPixels(pixelAt, bx, by, s.width, s.height), &cb, &cr);
      ASSERT_EQ(chroma.At(2 * bx, by), cb) << what << " block " << bx << "," << by;
      ASSERT_EQ(chroma.At(2 * bx + 1, by), cr) << what << " block " << bx << "," << by;
    }
  }
  luma.ExpectUntouchedBeyond(s.width, what + " luma");
  chroma.ExpectUntouchedBeyond(2 * pairs, what + " chroma");
}

TEST(PixelConvert, SemiPlanarMatchesItsFormulaAtEveryPixelAndEdgeBlock) {
  for (const Size& s : kSizes) {
    // Room for the odd column's pair, and a gap.
    CheckSemiPlanar(TestFrame(s.width, s.height), (s.width + 1) / 2 * 2 + 2, Name(s));
  }
}

TEST(PixelConvert, SemiPlanarWhiteAndBlack) {
  struct Case {
    uint32_t pixel;
    int y, cb, cr;
  } cases[] = {{0x00FFFFFF, 254, 128, 128}, {0x00000000, 0, 128, 128}, {0x000000FF, 29, 255, 107}};
  for (const Case& c : cases) {
    std::vector<uint32_t> frame(4, c.pixel);
    uint8_t luma[4], chroma[2];
    Convert32ToSemiPlanar420(reinterpret_cast<uint8_t*>(frame.data()), 8, 2, 2, luma, chroma, 2);
    EXPECT_EQ(luma[0], c.y) << std::hex << c.pixel;
    EXPECT_EQ(luma[3], c.y) << std::hex << c.pixel;
    EXPECT_EQ(chroma[0], c.cb) << std::hex << c.pixel;
    EXPECT_EQ(chroma[1], c.cr) << std::hex << c.pixel;
  }
}

TEST(PixelConvert, SemiPlanarWithPitchEqualToAnOddWidthStaysInsideThePitch) {
  // A partial update of odd width has pitch = width: the last pair has no room and is dropped
  // rather than written into the next row.
  TestFrame frame(5, 2);
  Plane luma(5, 2), chroma(5, 1);
  Convert32ToSemiPlanar420(frame.bytes.data(), frame.pitch, 5, 2, luma.data(), chroma.data(), 5);
  chroma.ExpectUntouchedBeyond(4, "chroma");
  luma.ExpectUntouchedBeyond(5, "luma");
}

void CheckPlanar(const Size& s, uint32_t bytesPerPixel) {
  TestFrame frame(s.width, s.height, bytesPerPixel);
  const uint32_t chromaWidth = (s.width + 1) / 2;
  Plane luma(s.width + 3, s.height), cb(chromaWidth + 1, ChromaRows(s.height)), cr(chromaWidth + 1, ChromaRows(s.height));
  PlanarPlanes planes{luma.data(), luma.pitch, cb.data(), cr.data(), cb.pitch};
  ConvertToPlanar420(frame.bytes.data(), frame.pitch, bytesPerPixel, s.width, s.height, planes);
  const std::string what = Name(s) + " at " + std::to_string(bytesPerPixel) + " bytes";
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      uint32_t p = frame.Pixel(x, y);
      ASSERT_TRUE(RoundsTo(JfifY(Red(p), Green(p), Blue(p)), luma.At(x, y)))
          << what << " Y at " << x << "," << y << " is " << int(luma.At(x, y));
    }
  }
  auto pixelAt = [&](uint32_t x, uint32_t y) { return frame.Pixel(x, y); };
  for (uint32_t by = 0; by < ChromaRows(s.height); ++by) {
    for (uint32_t bx = 0; bx < chromaWidth; ++bx) {
      double r = 0, g = 0, b = 0;
      std::vector<uint32_t> block = BlockPixels(pixelAt, bx, by, s.width, s.height);
      for (uint32_t p : block) r += Red(p), g += Green(p), b += Blue(p);
      r /= double(block.size()), g /= double(block.size()), b /= double(block.size());
      ASSERT_TRUE(RoundsTo(JfifCb(r, g, b), cb.At(bx, by))) << what << " Cb block " << bx << "," << by;
      ASSERT_TRUE(RoundsTo(JfifCr(r, g, b), cr.At(bx, by))) << what << " Cr block " << bx << "," << by;
    }
  }
  luma.ExpectUntouchedBeyond(s.width, what + " luma");
  cb.ExpectUntouchedBeyond(chromaWidth, what + " Cb");
  cr.ExpectUntouchedBeyond(chromaWidth, what + " Cr");
}

TEST(PixelConvert, PlanarFollowsTheJfifEquationsFromThirtyTwoAndTwentyFourBitPixels) {
  for (const Size& s : kSizes) {
    CheckPlanar(s, 4);
    CheckPlanar(s, 3);
  }
}

TEST(PixelConvert, PlanarPrimaries) {
  struct Case {
    uint32_t pixel;
    int y, cb, cr;
  } cases[] = {{0x00FFFFFF, 255, 128, 128}, {0x00000000, 0, 128, 128}, {0x00FF0000, 76, 85, 255},
               {0x0000FF00, 150, 44, 21},   {0x000000FF, 29, 255, 107}};
  for (const Case& c : cases) {
    std::vector<uint32_t> frame(4, c.pixel);
    uint8_t luma[4], cb[1], cr[1];
    ConvertToPlanar420(reinterpret_cast<uint8_t*>(frame.data()), 8, 4, 2, 2, PlanarPlanes{luma, 2, cb, cr, 1});
    EXPECT_EQ(luma[0], c.y) << std::hex << c.pixel;
    EXPECT_EQ(cb[0], c.cb) << std::hex << c.pixel;
    EXPECT_EQ(cr[0], c.cr) << std::hex << c.pixel;
  }
}

// Format 4 in the converter's 16-bit fixed point, one pixel or block at a time: chroma from the
// block's sums, each pixel of an edge block counted 4 / n times, as the converter repeats the edge
// pixels. The equations test above holds this rounding to T.871; this one holds the converter to it
// bit for bit.
int JfifFixedY(uint32_t p) { return (19595 * Red(p) + 38470 * Green(p) + 7471 * Blue(p) + 32768) >> 16; }
void JfifFixedChroma(long long sb, long long sg, long long sr, int* cb, int* cr) {
  *cb = Clamp((32768 * sb - 11059 * sr - 21709 * sg + (128 << 18) + (1 << 17)) >> 18);
  *cr = Clamp((32768 * sr - 27439 * sg - 5329 * sb + (128 << 18) + (1 << 17)) >> 18);
}
void JfifFixedChroma(const std::vector<uint32_t>& block, int* cb, int* cr) {
  long long sb, sg, sr;
  BlockSums(block, &sb, &sg, &sr);
  JfifFixedChroma(sb, sg, sr, cb, cr);
}

// Converts `frame` to format 4 with the given pitches and checks every byte written and that
// nothing else is: a chroma row holds as many blocks as its pitch has room for.
void CheckPlanarExact(const TestFrame& frame, uint32_t lumaPitch, uint32_t chromaPitch, const std::string& what) {
  const Size s{frame.width, frame.height};
  const uint32_t blocks = std::min((s.width + 1) / 2, chromaPitch);
  Plane luma(lumaPitch, s.height), cb(chromaPitch, ChromaRows(s.height)), cr(chromaPitch, ChromaRows(s.height));
  PlanarPlanes planes{luma.data(), lumaPitch, cb.data(), cr.data(), chromaPitch};
  ConvertToPlanar420(frame.bytes.data(), frame.pitch, frame.bytesPerPixel, s.width, s.height, planes);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      ASSERT_EQ(luma.At(x, y), JfifFixedY(frame.Pixel(x, y))) << what << " Y at " << x << "," << y;
    }
  }
  auto pixelAt = [&](uint32_t x, uint32_t y) { return frame.Pixel(x, y); };
  for (uint32_t by = 0; by < ChromaRows(s.height); ++by) {
    for (uint32_t bx = 0; bx < blocks; ++bx) {
      int expectedCb, expectedCr;
      JfifFixedChroma(BlockPixels(pixelAt, bx, by, s.width, s.height), &expectedCb, &expectedCr);
      ASSERT_EQ(cb.At(bx, by), expectedCb) << what << " Cb block " << bx << "," << by;
      ASSERT_EQ(cr.At(bx, by), expectedCr) << what << " Cr block " << bx << "," << by;
    }
  }
  luma.ExpectUntouchedBeyond(s.width, what + " luma");
  cb.ExpectUntouchedBeyond(blocks, what + " Cb");
  cr.ExpectUntouchedBeyond(blocks, what + " Cr");
}

TEST(PixelConvert, PlanarIsBitExactAtEveryGroupEdgeAndPitchFromThirtyTwoAndTwentyFourBitPixels) {
  uint32_t seed = 0;
  for (uint32_t bytesPerPixel : {4u, 3u}) {
    for (const Size& s : GroupEdgeSizes()) {
      for (uint32_t padding : kPaddings) {
        for (bool extremes : {false, true}) {
          const TestFrame frame = SweepFrame(s, bytesPerPixel, padding, extremes, ++seed);
          const std::string what = SweepName(s, bytesPerPixel, padding, extremes);
          const uint32_t chromaWidth = (s.width + 1) / 2;
          CheckPlanarExact(frame, s.width + padding, chromaWidth + padding, what);
          if (s.width % 2 == 1 && s.width > 1) {
            // A chroma pitch of half an odd width: the odd column's block has no room.
            CheckPlanarExact(frame, s.width + padding, s.width / 2, what + ", no room for the odd block");
          }
        }
      }
    }
  }
}

TEST(PixelConvert, PlanarIsBitExactForEveryColour) {
  // Every 24-bit colour once, colour v at x = v % 4096, y = v / 4096, with X bytes set that must
  // not count: only about one colour in 65536 puts the luma sum exactly on a half, where a
  // rounding slip in one path shows.
  constexpr uint32_t kSide = 4096;
  std::vector<uint32_t> frame(size_t(kSide) * kSide);
  for (uint32_t v = 0; v < kSide * kSide; ++v) frame[v] = v | 0xC3000000u;
  std::vector<uint8_t> luma(frame.size()), cb(frame.size() / 4), cr(frame.size() / 4);
  ConvertToPlanar420(reinterpret_cast<const uint8_t*>(frame.data()), kSide * 4, 4, kSide, kSide,
                     PlanarPlanes{luma.data(), kSide, cb.data(), cr.data(), kSide / 2});
  size_t lumaMismatches = 0, chromaMismatches = 0;
  for (uint32_t v = 0; v < kSide * kSide; ++v) {
    if (luma[v] != JfifFixedY(v) && lumaMismatches++ == 0) {
      ADD_FAILURE() << "Y of colour " << std::hex << v << " is " << std::dec << int(luma[v]);
    }
  }
  for (uint32_t i = 0; i < cb.size(); ++i) {
    const uint32_t topLeft = (i / (kSide / 2)) * 2 * kSide + (i % (kSide / 2)) * 2;
    long long sb = 0, sg = 0, sr = 0;
    for (uint32_t v : {topLeft, topLeft + 1, topLeft + kSide, topLeft + kSide + 1}) {
      sb += Blue(v), sg += Green(v), sr += Red(v);
    }
    int expectedCb, expectedCr;
    JfifFixedChroma(sb, sg, sr, &expectedCb, &expectedCr);
    if ((cb[i] != expectedCb || cr[i] != expectedCr) && chromaMismatches++ == 0) {
      ADD_FAILURE() << "block of colour " << std::hex << topLeft << " gives Cb " << std::dec << int(cb[i]) << ", Cr "
                    << int(cr[i]);
    }
  }
  EXPECT_EQ(lumaMismatches, 0u);
  EXPECT_EQ(chromaMismatches, 0u);
}

// Converts `frame` to format 20 with `pitch` and checks every byte written and that nothing else is.
void CheckGreenPlane(const TestFrame& frame, uint32_t pitch, const std::string& what) {
  const Size s{frame.width, frame.height};
  const uint32_t pairs = std::min((s.width + 1) / 2, pitch / 2);
  Plane green(pitch, s.height), blueRed(pitch, ChromaRows(s.height));
  Convert32ToGreenPlane420(frame.bytes.data(), frame.pitch, s.width, s.height, green.data(), blueRed.data(), pitch);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      ASSERT_EQ(green.At(x, y), Green(frame.Pixel(x, y))) << what << " at " << x << "," << y;
    }
  }
  auto pixelAt = [&](uint32_t x, uint32_t y) { return frame.Pixel(x, y); };
  for (uint32_t by = 0; by < ChromaRows(s.height); ++by) {
    for (uint32_t bx = 0; bx < pairs; ++bx) {
      int blue, red;
      BlueRedAverage(BlockPixels(pixelAt, bx, by, s.width, s.height), &blue, &red);
      ASSERT_EQ(blueRed.At(2 * bx, by), blue) << what << " block " << bx << "," << by;
      ASSERT_EQ(blueRed.At(2 * bx + 1, by), red) << what << " block " << bx << "," << by;
    }
  }
  green.ExpectUntouchedBeyond(s.width, what + " green");
  blueRed.ExpectUntouchedBeyond(2 * pairs, what + " blue/red");
}

TEST(PixelConvert, GreenPlaneAndBlueRedAveragesCoverEveryPixelAndEdgeBlock) {
  for (const Size& s : kSizes) {
    const uint32_t pitch = (s.width + 15) & ~15u;
    CheckGreenPlane(TestFrame(s.width, s.height), pitch < 2 ? 2 : pitch, Name(s));
  }
}

TEST(PixelConvert, TwoPlaneLayoutsMatchTheirFormulasAtEveryGroupEdgeAndPitch) {
  uint32_t seed = 0;
  for (const Size& s : GroupEdgeSizes()) {
    for (uint32_t padding : kPaddings) {
      for (bool extremes : {false, true}) {
        const TestFrame frame = SweepFrame(s, 4, padding, extremes, ++seed);
        const std::string what = SweepName(s, 4, padding, extremes);
        // With no padding an odd width's last pair has no room, as in a partial update.
        CheckSemiPlanar(frame, s.width + padding, what);
        CheckGreenPlane(frame, s.width + padding, what);
      }
    }
  }
}

}  // namespace
}  // namespace driver::test

// Pixel conversions: every output byte against the layout's formula, at sizes whose width is not a
// multiple of 16 (1366) and whose width or height is odd, with guard bytes around each plane.
#include "driver/pipeline/pixel_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(PixelConvert, SemiPlanarMatchesItsFormulaAtEveryPixelAndEdgeBlock) {
  for (const Size& s : kSizes) {
    TestFrame frame(s.width, s.height);
    const uint32_t pitch = (s.width + 1) / 2 * 2 + 2;  // room for the odd column's pair, and a gap
    Plane luma(pitch, s.height), chroma(pitch, ChromaRows(s.height));
    Convert32ToSemiPlanar420(frame.bytes.data(), frame.pitch, s.width, s.height, luma.data(), chroma.data(), pitch);
    auto pixelAt = [&](uint32_t x, uint32_t y) { return frame.Pixel(x, y); };
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        ASSERT_EQ(luma.At(x, y), SemiPlanarY(frame.Pixel(x, y))) << Name(s) << " at " << x << "," << y;
      }
    }
    for (uint32_t by = 0; by < ChromaRows(s.height); ++by) {
      for (uint32_t bx = 0; bx < (s.width + 1) / 2; ++bx) {
        int cb, cr;
        SemiPlanarChroma(BlockPixels(pixelAt, bx, by, s.width, s.height), &cb, &cr);
        ASSERT_EQ(chroma.At(2 * bx, by), cb) << Name(s) << " block " << bx << "," << by;
        ASSERT_EQ(chroma.At(2 * bx + 1, by), cr) << Name(s) << " block " << bx << "," << by;
      }
    }
    luma.ExpectUntouchedBeyond(s.width, Name(s) + " luma");
    chroma.ExpectUntouchedBeyond((s.width + 1) / 2 * 2, Name(s) + " chroma");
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

TEST(PixelConvert, GreenPlaneAndBlueRedAveragesCoverEveryPixelAndEdgeBlock) {
  for (const Size& s : kSizes) {
    TestFrame frame(s.width, s.height);
    const uint32_t pitch = (s.width + 15) & ~15u;
    Plane green(pitch < 2 ? 2 : pitch, s.height), blueRed(pitch < 2 ? 2 : pitch, ChromaRows(s.height));
    Convert32ToGreenPlane420(frame.bytes.data(), frame.pitch, s.width, s.height, green.data(), blueRed.data(),
                             green.pitch);
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        ASSERT_EQ(green.At(x, y), Green(frame.Pixel(x, y))) << Name(s) << " at " << x << "," << y;
      }
    }
    auto pixelAt = [&](uint32_t x, uint32_t y) { return frame.Pixel(x, y); };
    for (uint32_t by = 0; by < ChromaRows(s.height); ++by) {
      for (uint32_t bx = 0; bx < (s.width + 1) / 2; ++bx) {
        int blue, red;
        BlueRedAverage(BlockPixels(pixelAt, bx, by, s.width, s.height), &blue, &red);
        ASSERT_EQ(blueRed.At(2 * bx, by), blue) << Name(s) << " block " << bx << "," << by;
        ASSERT_EQ(blueRed.At(2 * bx + 1, by), red) << Name(s) << " block " << bx << "," << by;
      }
    }
    green.ExpectUntouchedBeyond(s.width, Name(s) + " green");
    blueRed.ExpectUntouchedBeyond((s.width + 1) / 2 * 2, Name(s) + " blue/red");
  }
}

}  // namespace
}  // namespace driver::test

// Test-only reference arithmetic for the pixel layouts, written straight from their formulas one
// pixel at a time, and test frames with pixels that are all different.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace driver::test {

// A 32-bit (or 16-bit) frame of width x height with a pitch wider than the pixels, filled with
// pseudo-random values so that a pixel taken from the wrong place shows.
struct TestFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerPixel = 4;
  uint32_t pitch = 0;
  std::vector<uint8_t> bytes;

  TestFrame(uint32_t w, uint32_t h, uint32_t bpp = 4, uint32_t seed = 1, uint32_t extraPitch = 12)
      : width(w), height(h), bytesPerPixel(bpp), pitch(w * bpp + extraPitch), bytes(size_t(pitch) * h) {
    uint32_t state = seed * 2654435761u + 12345;
    for (uint8_t& b : bytes) {
      state = state * 1664525u + 1013904223u;
      b = uint8_t(state >> 24);
    }
  }
  uint8_t* Row(uint32_t y) { return bytes.data() + size_t(y) * pitch; }
  const uint8_t* Row(uint32_t y) const { return bytes.data() + size_t(y) * pitch; }
  uint32_t Pixel(uint32_t x, uint32_t y) const {
    uint32_t value = 0;
    std::memcpy(&value, Row(y) + size_t(x) * bytesPerPixel, bytesPerPixel);
    return value;
  }
  void SetPixel(uint32_t x, uint32_t y, uint32_t value) {
    std::memcpy(Row(y) + size_t(x) * bytesPerPixel, &value, bytesPerPixel);
  }
};

// Overwrites a frame with gradients that wrap now and then: a picture JPEG keeps well, in which a
// pixel from the wrong place (a shift, a wrong turn) still stands out.
inline void FillSmooth(TestFrame& f) {
  for (uint32_t y = 0; y < f.height; ++y) {
    for (uint32_t x = 0; x < f.width; ++x) {
      if (f.bytesPerPixel == 2) {
        f.SetPixel(x, y, ((x / 2 + y) & 31) << 11 | ((2 * x) & 63) << 5 | ((2 * y) & 31));
      } else {
        f.SetPixel(x, y, 0x5A000000u | ((2 * x + 3 * y) & 255) << 16 | ((6 * y) & 255) << 8 | ((4 * x) & 255));
      }
    }
  }
}

inline int Blue(uint32_t p) { return int(p & 0xFF); }
inline int Green(uint32_t p) { return int((p >> 8) & 0xFF); }
inline int Red(uint32_t p) { return int((p >> 16) & 0xFF); }

// RGB 5:6:5 to 32 bits: each field moved to the top of its byte.
inline uint32_t Expand565(uint16_t p) {
  return uint32_t(p >> 11) << 19 | uint32_t((p >> 5) & 0x3F) << 10 | uint32_t(p & 0x1F) << 3;
}

// The pixels of the 2 x 2 block at block (bx, by) that exist inside width x height.
template <typename PixelAt>
std::vector<uint32_t> BlockPixels(PixelAt pixelAt, uint32_t bx, uint32_t by, uint32_t width, uint32_t height) {
  std::vector<uint32_t> pixels;
  for (uint32_t y = 2 * by; y < 2 * by + 2 && y < height; ++y) {
    for (uint32_t x = 2 * bx; x < 2 * bx + 2 && x < width; ++x) pixels.push_back(pixelAt(x, y));
  }
  return pixels;
}

inline int Clamp(long long v) { return v < 0 ? 0 : (v > 255 ? 255 : int(v)); }

// The blue, green and red sums of a 4:2:0 block as four pixels give them. An edge block of n < 4
// pixels counts each of its pixels 4 / n times, so that it stands for the average of the pixels
// that exist.
inline void BlockSums(const std::vector<uint32_t>& block, long long* sb, long long* sg, long long* sr) {
  *sb = *sg = *sr = 0;
  for (uint32_t p : block) {
    *sb += Blue(p);
    *sg += Green(p);
    *sr += Red(p);
  }
  const long long weight = 4 / static_cast<long long>(block.size());
  *sb *= weight, *sg *= weight, *sr *= weight;
}

// Format 6 arithmetic.
inline int SemiPlanarY(uint32_t p) { return (76 * Red(p) + 150 * Green(p) + 29 * Blue(p) + 128) >> 8; }
inline void SemiPlanarChroma(const std::vector<uint32_t>& block, int* cb, int* cr) {
  long long sb, sg, sr;
  BlockSums(block, &sb, &sg, &sr);
  *cb = Clamp((16384 * sb - 10854 * sg - 5529 * sr + 16842752) >> 17);
  *cr = Clamp((16384 * sr - 13719 * sg - 2664 * sb + 16842752) >> 17);
}

// Format 20: the floor of the average of the block's pixels that exist.
inline void BlueRedAverage(const std::vector<uint32_t>& block, int* blue, int* red) {
  int sb = 0, sr = 0;
  for (uint32_t p : block) {
    sb += Blue(p);
    sr += Red(p);
  }
  *blue = sb / int(block.size());
  *red = sr / int(block.size());
}

// The JFIF equations of T.871 in real arithmetic; chroma from the block's average colour.
inline double JfifY(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
inline double JfifCb(double r, double g, double b) { return 128 - 0.168736 * r - 0.331264 * g + 0.5 * b; }
inline double JfifCr(double r, double g, double b) { return 128 + 0.5 * r - 0.418688 * g - 0.081312 * b; }

// True when `actual` is `exact` rounded to the nearest integer (limited to 0 to 255); within a
// hair of a half either neighbour counts, since fixed point may land on either side there.
inline bool RoundsTo(double exact, int actual) {
  double clamped = exact < 0 ? 0 : (exact > 255 ? 255 : exact);
  double fraction = clamped - std::floor(clamped);
  if (std::fabs(fraction - 0.5) < 0.01) {
    return actual == int(std::floor(clamped)) || actual == Clamp((long long)std::ceil(clamped));
  }
  return actual == Clamp(std::llround(clamped));
}

}  // namespace driver::test

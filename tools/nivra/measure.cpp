// Picture measures: PSNR against the frame buffer, format floors and the arrow's pixels.
#include "tools/nivra/measure.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nivra {

// A little under what was measured: raw 24-bit is exact; the 4:2:0 layout loses only chroma
// detail (about 50 dB); JPEG at quality 80 about 33 dB on this text-heavy desktop; the
// green-plane layout averages blue and red over 2 x 2 blocks, so one-pixel text strokes take
// their block's colour (about 15.7 dB).
double FormatFloor(int8_t transferMode, uint8_t quality) {
  switch (transferMode) {
    case 2: return INFINITY;
    case 1: return 40.0;
    case -1: return 14.0;
    default: return quality >= 80 ? 30.0 : 20.0;
  }
}

double Psnr(const device::Picture& shown, const Canvas& frame, const HeadMode& mode, const driver::DirtyRect& skipped) {
  const int32_t left = mode.centreX, top = mode.centreY;
  const uint32_t width = std::min(frame.width, uint32_t(std::max(0, shown.width - left)));
  const uint32_t height = std::min(frame.height, uint32_t(std::max(0, shown.height - top)));
  if (width == 0 || height == 0) return 0;
  double squares = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (int32_t(x) >= skipped.left && int32_t(x) < skipped.right && int32_t(y) >= skipped.top &&
          int32_t(y) < skipped.bottom) {
        continue;
      }
      const uint8_t* s = shown.At(left + int(x), top + int(y));
      const uint8_t* f = frame.At(x, y);
      for (int c = 0; c < 3; ++c) {
        const double d = double(s[c]) - double(f[2 - c]);
        squares += d * d;
      }
    }
  }
  if (squares == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * 3.0 * width * height / squares);
}

uint32_t ArrowPixelsAmiss(const device::Picture& shown, const HeadMode& mode, const CursorSpot& spot) {
  static const std::vector<uint8_t> arrow = ArrowCursor();
  uint32_t amiss = 0;
  for (uint32_t y = 0; y < kArrowSide; ++y) {
    for (uint32_t x = 0; x < kArrowSide; ++x) {
      const uint8_t* a = arrow.data() + (size_t(y) * kArrowSide + x) * 4;
      if (a[3] != 255) continue;
      const int px = mode.centreX + spot.x + int(x), py = mode.centreY + spot.y + int(y);
      if (px < 0 || py < 0 || px >= shown.width || py >= shown.height) continue;
      const uint8_t* p = shown.At(px, py);
      if (p[0] != a[2] || p[1] != a[1] || p[2] != a[0]) ++amiss;
    }
  }
  return amiss;
}

driver::DirtyRect ArrowSquare(const CursorSpot& spot) {
  return {spot.x, spot.y, spot.x + int32_t(kArrowSide), spot.y + int32_t(kArrowSide)};
}

}  // namespace nivra

// The benchmarks' desktop picture.
#include "bench/desktop_frame.h"

#include <cstddef>

namespace nivra::bench {

// Fills a width x height buffer of B, G, R, zero-byte pixels, rows packed, with a gradient (blue
// 90 + 100·x/width, green 60 + 80·y/height, red from x + y), tiled every 640 x 360 pixels by a
// window: a title bar where wy < 56, a 242 grey body, and dark strokes chosen by modular tests on
// wx and wy; pixel (0, 0) is 90, 60, 40.
std::vector<uint8_t> DesktopFrame(uint32_t width, uint32_t height) {
  std::vector<uint8_t> frame(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t b = uint8_t(90 + x * 100 / width), g = uint8_t(60 + y * 80 / height),
              r = uint8_t(40 + (x + y) * 40 / (width + height));
      const uint32_t wx = x % 640, wy = y % 360;
      if (wx > 40 && wx < 600 && wy > 30 && wy < 330) {
        if (wy < 56) {
          b = 200, g = 120, r = 40;  // title bar
        } else {
          b = g = r = 242;  // window body
          if (wy % 18 > 6 && wy % 18 < 16 && wx > 60 && wx < 560 && ((wx / 7 + wy / 18) % 9 != 0) &&
              ((wx * 5 + wy * 3) % 7 < 3)) {
            b = g = r = 28;  // text
          }
        }
      }
      uint8_t* p = &frame[(size_t(y) * width + x) * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return frame;
}

}  // namespace nivra::bench

// What an output shows with the device cursor: the frame sent in raw 24-bit, with the cursor image
// drawn over it exactly as the shape's pixel rules say, half off each edge and on two heads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "device/adapter.h"
#include "display/display_interface.h"
#include "tests/driver/e2e/e2e_fixture.h"

namespace driver::test {
namespace {

// A monochrome or colour-with-mask shape and the AND/XOR pair each of its pixels stands for.
struct TestShape {
  uint32_t type = display::cursor_shape::kMonochrome;
  uint32_t width = 0, height = 0;
  uint32_t maskPitch = 0;
  std::vector<uint8_t> mask;   // AND plane
  std::vector<uint8_t> color;  // XOR plane (type 1) or 32-bit colours (type 2)

  bool MaskBit(uint32_t x, uint32_t y) const { return (mask[y * maskPitch + x / 8] >> (7 - x % 8)) & 1; }
  // AND byte and XOR colour (R, G, B) of shape pixel (x, y).
  void Pair(uint32_t x, uint32_t y, uint8_t* andByte, uint8_t xorRgb[3]) const {
    const bool m = MaskBit(x, y);
    if (type == display::cursor_shape::kMonochrome) {
      const bool xorBit = (color[y * maskPitch + x / 8] >> (7 - x % 8)) & 1;
      *andByte = m ? 0xFF : 0x00;
      xorRgb[0] = xorRgb[1] = xorRgb[2] = xorBit ? 0xFF : 0x00;
      return;
    }
    const uint8_t* c = &color[(size_t(y) * width + x) * 4];  // B, G, R, X
    const bool white = c[0] == 0xFF && c[1] == 0xFF && c[2] == 0xFF;
    const bool black = c[0] == 0 && c[1] == 0 && c[2] == 0;
    // Mask set: white inverts, black is transparent, any other colour is opaque; mask clear: opaque.
    *andByte = m && (white || black) ? 0xFF : 0x00;
    const bool clearXor = m && black;
    xorRgb[0] = clearXor ? 0 : c[2];
    xorRgb[1] = clearXor ? 0 : c[1];
    xorRgb[2] = clearXor ? 0 : c[0];
  }
  display::CursorRequest Request(int32_t x, int32_t y) const {
    display::CursorRequest r;
    r.flags = display::cursor_flag::kNewShape | display::cursor_flag::kMove;
    r.shapeType = type;
    r.width = width;
    r.height = height;
    r.x = x;
    r.y = y;
    // The hotspot keeps a shape half off the left or top edge on the frame.
    r.hotspotX = int32_t(width);
    r.hotspotY = int32_t(height);
    r.mask = mask.data();
    r.maskFormat = display::cursor_shape::kMaskFormat;
    r.maskPitch = int32_t(maskPitch);
    r.color = color.data();
    r.colorFormat = display::cursor_shape::kColorFormat;
    r.colorPitch = int32_t(type == display::cursor_shape::kMonochrome ? maskPitch : width * 4);
    return r;
  }
};

// An arrow-like monochrome shape, wider than high: no turn or mirror of it looks the same.
TestShape Monochrome() {
  TestShape s;
  s.width = 40;
  s.height = 24;
  s.maskPitch = 5;
  s.mask.assign(s.maskPitch * s.height, 0xFF);
  s.color.assign(s.maskPitch * s.height, 0x00);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      const uint8_t bit = uint8_t(0x80 >> (x % 8));
      if (x < y + 8) s.mask[y * s.maskPitch + x / 8] &= uint8_t(~bit);  // opaque wedge
      if ((x + 2 * y) % 7 == 0) s.color[y * s.maskPitch + x / 8] |= bit;  // white in the wedge, inverting outside
    }
  }
  return s;
}

// A colour shape taller than wide, with transparent, inverting and opaque pixels.
TestShape Masked() {
  TestShape s;
  s.type = display::cursor_shape::kColorWithMask;
  s.width = 30;
  s.height = 50;
  s.maskPitch = 4;
  s.mask.assign(s.maskPitch * s.height, 0);
  s.color.assign(size_t(s.width) * s.height * 4, 0);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      uint8_t* c = &s.color[(size_t(y) * s.width + x) * 4];
      if (x > y / 2) {
        s.mask[y * s.maskPitch + x / 8] |= uint8_t(0x80 >> (x % 8));
        const uint8_t v = (x + y) % 3 == 0 ? 0xFF : 0x00;  // inverting or transparent
        c[0] = c[1] = c[2] = v;
      } else {
        c[0] = uint8_t(x * 8), c[1] = uint8_t(y * 5), c[2] = uint8_t(200 - x);
      }
    }
  }
  return s;
}

// The frame with the shape's pixels applied at (x, y): each channel ANDed, then XORed.
device::Picture Expected(const TestFrame& frame, const TestShape& shape, int32_t x, int32_t y) {
  device::Picture picture = frame.ToPicture();
  for (uint32_t sy = 0; sy < shape.height; ++sy) {
    for (uint32_t sx = 0; sx < shape.width; ++sx) {
      const int32_t px = x + int32_t(sx), py = y + int32_t(sy);
      if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) continue;
      uint8_t andByte, xorRgb[3];
      shape.Pair(sx, sy, &andByte, xorRgb);
      uint8_t* out = picture.At(px, py);
      for (int c = 0; c < 3; ++c) out[c] = uint8_t((out[c] & andByte) ^ xorRgb[c]);
    }
  }
  return picture;
}

class CursorPictureTest : public E2eTest {
 protected:
  bool ShownAt(int output, int32_t x, int32_t y) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const device::CursorState c = device().Output(output).cursor;
      if (c.visible && c.x == x && c.y == y) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(CursorPictureTest, EachOutputShowsItsFrameWithItsCursorHalfOffEveryEdge) {
  Options options;
  options.transferMode = 2;  // raw 24-bit: the frame arrives exactly
  options.width = 640;
  options.height = 480;
  options.heads = 2;
  BringUpFlow(options);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PostWholeAndSettle(0));
  ASSERT_TRUE(PostWholeAndSettle(1));
  const uint32_t commands = CommandsSent();

  const TestShape shapes[2] = {Monochrome(), Masked()};
  struct Place {
    int32_t x[2], y[2];
  };
  // Half off the left, right, top and bottom edges, each head elsewhere.
  const Place places[] = {
      {{-20, 300}, {100, -25}},
      {{620, 15}, {200, 455}},
      {{300, 625}, {-12, 100}},
      {{310, -15}, {468, 240}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(testing::Message() << "head 0 at (" << p.x[0] << ", " << p.y[0] << ")");
    for (int h = 0; h < 2; ++h) ASSERT_TRUE(Display().SetCursor(uint32_t(h), shapes[h].Request(p.x[h], p.y[h])));
    for (int h = 0; h < 2; ++h) {
      ASSERT_TRUE(ShownAt(h, p.x[h], p.y[h])) << "head " << h;
      const Difference d = Compare(Shown(h), Expected(Frame(h), shapes[h], p.x[h], p.y[h]));
      EXPECT_EQ(d.pixelsDiffering, 0u) << "head " << h << ", worst channel " << d.worstChannel;
    }
  }
  // The cursor moved without a single frame or rectangle being sent.
  EXPECT_EQ(CommandsSent(), commands);
}

}  // namespace
}  // namespace driver::test

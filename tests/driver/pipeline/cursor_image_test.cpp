// Cursor shapes into device cursor images: each shape type through each rotation and mirror code,
// checked pixel by pixel against the type's rule and the orientation's mapping, plus the image
// buffer's life (reuse, allocation failure) under the verifier.
#include "driver/pipeline/cursor_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/machine.h"

namespace driver::test {
namespace {

// The fill the non-alpha types leave around the shape, and also the monochrome result for a set
// mask bit with a clear XOR bit.
constexpr uint32_t kTransparent = 0xFF000000u;
// The verifier counts allocations under this tag, both the image buffer and the scratch buffer.
const kernel::PoolTag kTag("hwc ");

// Owns an image for the test and gives its buffer back at the end.
struct ImageHolder {
  CursorImage image;
  // Gives the buffer back even when an assertion ends the test early.
  ~ImageHolder() { FreeCursorImage(image); }
  uint32_t Pixel(uint32_t x, uint32_t y) const {
    uint32_t value;
    // Pixels follow the kCursorImageHeaderBytes header in rows of image.width four-byte values.
    std::memcpy(&value, image.buffer + kCursorImageHeaderBytes + 4 * (size_t(y) * image.width + x), 4);
    return value;
  }
  // Reads header word i as little-endian 16 bits at byte 2i; the tests check word 0 as the format,
  // words 1 and 2 as the side and word 3 as the row bytes.
  uint16_t HeaderWord(int i) const { return uint16_t(image.buffer[2 * i] | image.buffer[2 * i + 1] << 8); }
};

// Shape data: colour pixels with unique values, a mask and an XOR plane with a fixed pattern,
// both planes with pitches wider than the rows.
struct ShapeData {
  uint32_t width, height;
  int32_t colorPitch, maskPitch;
  std::vector<uint8_t> color, mask, xorPlane;

  // Pitches are wider than a row, by 8 bytes for colour and 2 bytes for each bit plane; for w = 11
  // that gives a colour pitch of 52 and a mask pitch of 4.
  ShapeData(uint32_t w, uint32_t h) : width(w), height(h), colorPitch(int32_t(w * 4 + 8)), maskPitch(int32_t((w + 7) / 8 + 2)) {
    color.resize(size_t(colorPitch) * h);
    mask.resize(size_t(maskPitch) * h);
    xorPlane.resize(size_t(maskPitch) * h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Each pixel value carries x and y in separate bit fields (unique while x is below 256),
        // low byte 3, and a nonzero high byte that the masked type must clear.
        uint32_t c = 0x5A000000u | (y << 12) | (x << 4) | 3;
        // Every fifth diagonal is white or black, so the masked type's special cases occur in
        // every row.
        if ((x + y) % 5 == 1) c = 0x12FFFFFF;  // white: inverts under the mask
        if ((x + y) % 5 == 2) c = 0x34000000;  // black: transparent under the mask
        std::memcpy(&color[size_t(y) * colorPitch + 4 * x], &c, 4);
        // Bits are MSB first: pixel x is bit 7 − x % 8 of byte x / 8.
        if ((x * 7 + y * 3) % 3 != 0) mask[size_t(y) * maskPitch + x / 8] |= uint8_t(0x80 >> (x % 8));
        if ((x + 2 * y) % 4 < 2) xorPlane[size_t(y) * maskPitch + x / 8] |= uint8_t(0x80 >> (x % 8));
      }
    }
  }
  uint32_t Color(uint32_t x, uint32_t y) const {
    uint32_t c;
    std::memcpy(&c, &color[size_t(y) * colorPitch + 4 * x], 4);
    return c;
  }
  bool Bit(const std::vector<uint8_t>& plane, uint32_t x, uint32_t y) const {
    return (plane[size_t(y) * maskPitch + x / 8] >> (7 - x % 8)) & 1;
  }
  CursorShape Shape(uint32_t type) const {
    CursorShape s;
    s.type = type;
    s.width = width;
    s.height = height;
    s.hotspotX = 3;
    s.hotspotY = 2;
    s.colorFormat = kCursorColorFormat;
    s.maskFormat = kCursorMaskFormat;
    s.maskPitch = maskPitch;
    // A monochrome shape passes its XOR plane through the colour field, with the mask pitch as its
    // pitch.
    if (type == kCursorMonochrome) {
      s.mask = mask.data();
      s.color = xorPlane.data();
      s.colorPitch = maskPitch;
    } else {
      s.mask = mask.data();
      s.color = color.data();
      s.colorPitch = colorPitch;
    }
    return s;
  }
  // The image pixel the type's rule makes of shape pixel (x, y).
  uint32_t Expected(uint32_t type, uint32_t x, uint32_t y) const {
    switch (type) {
      case kCursorMonochrome: {
        bool a = Bit(mask, x, y), b = Bit(xorPlane, x, y);
        // The mask and XOR bits give four results: both set → 0xFFFFFFFF, mask only → 0xFF000000,
        // XOR only → 0x00FFFFFF, neither → 0.
        return a ? (b ? 0xFFFFFFFFu : 0xFF000000u) : (b ? 0x00FFFFFFu : 0u);
      }
      case kCursorColorMasked: {
        uint32_t c = Color(x, y) & 0x00FFFFFF;
        // Under a set mask bit, white becomes 0xFFFFFFFF and black becomes 0xFF000000; any other
        // colour keeps its low 24 bits with the high byte cleared.
        if (Bit(mask, x, y) && c == 0xFFFFFF) return 0xFFFFFFFFu;
        if (Bit(mask, x, y) && c == 0) return 0xFF000000u;
        return c;
      }
      default:
        // The alpha and ready-made types copy the colour unchanged.
        return Color(x, y);
    }
  }
};

struct Orientation {
  int32_t rotation;
  int32_t mirror;
  const char* name;
};
// Any nonzero rotation ignores the mirror code, and mirror codes other than 2 and 3 mean no
// mirror.
const Orientation kOrientations[] = {
    {0, 1, "plain"},           {0, 0, "mirror unset"},     {0, 2, "mirror left-right"},
    {0, 3, "mirror top-bottom"}, {1, 1, "quarter clockwise"}, {2, 1, "half turn"},
    {3, 1, "quarter counter-clockwise"}, {1, 2, "rotated, mirror ignored"}, {2, 3, "half turn, mirror ignored"},
};

// Maps shape pixel (x, y) into an s×s image; for example, rotation 1 with s = 64 sends (0, 0) to
// (63, 0).
void Place(const Orientation& o, uint32_t s, uint32_t x, uint32_t y, uint32_t* ix, uint32_t* iy) {
  switch (o.rotation) {
    case 1: *ix = s - 1 - y, *iy = x; return;
    case 2: *ix = s - 1 - x, *iy = s - 1 - y; return;
    case 3: *ix = y, *iy = s - 1 - x; return;
    default: break;
  }
  if (o.mirror == 2) *ix = s - 1 - x, *iy = y;
  else if (o.mirror == 3) *ix = x, *iy = s - 1 - y;
  else *ix = x, *iy = y;
}

TEST(CursorImage, EveryTypeInEveryOrientationFollowsItsPixelRule) {
  // An 11×6 shape is not square, so a swapped axis or a wrong mirror shows up as a mismatch.
  const ShapeData data(11, 6);
  for (uint32_t type : {kCursorMonochrome, kCursorColorMasked, kCursorColorAlpha, kCursorReadyMade}) {
    for (const Orientation& o : kOrientations) {
      ImageHolder holder;
      ASSERT_EQ(ConvertCursorShape(holder.image, data.Shape(type), o.rotation, o.mirror), STATUS_SUCCESS);
      const uint32_t side = 64;
      // The background is 0 for the alpha type and kTransparent for the others.
      std::vector<uint32_t> expected(side * side, type == kCursorColorAlpha ? 0u : kTransparent);
      for (uint32_t y = 0; y < data.height; ++y) {
        for (uint32_t x = 0; x < data.width; ++x) {
          uint32_t ix, iy;
          Place(o, side, x, y, &ix, &iy);
          expected[iy * side + ix] = data.Expected(type, x, y);
        }
      }
      for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
          ASSERT_EQ(holder.Pixel(x, y), expected[y * side + x])
              << "type " << type << ", " << o.name << ", image pixel " << x << "," << y;
        }
      }
      const bool alpha = type == kCursorColorAlpha;
      // Header format 1 and kind 4 for the alpha type; format 2 and kind 8 for all the others.
      EXPECT_EQ(holder.HeaderWord(0), alpha ? 1 : 2);
      EXPECT_EQ(holder.HeaderWord(1), side);
      EXPECT_EQ(holder.HeaderWord(2), side);
      EXPECT_EQ(holder.HeaderWord(3), side * 4);
      EXPECT_EQ(holder.image.kind, alpha ? 4u : 8u);
      EXPECT_EQ(holder.image.byteLength, side * side * 4);
      EXPECT_EQ(holder.image.hotspotX, 3);
      EXPECT_EQ(holder.image.hotspotY, 2);
    }
  }
}

TEST(CursorImage, SideFollowsTheShapeSize) {
  struct Case {
    uint32_t w, h, side;
  } cases[] = {{32, 32, 64}, {64, 64, 64}, {65, 10, 96}, {10, 65, 96}, {96, 96, 96}, {100, 20, 128}, {97, 97, 128}, {300, 200, 128}};
  for (const Case& c : cases) EXPECT_EQ(CursorImageSide(c.w, c.h), c.side) << c.w << "x" << c.h;
}

TEST(CursorImage, MonochromeThirtyTwoSquareLeavesTheRestTransparent) {
  ShapeData data(32, 32);
  ImageHolder holder;
  ASSERT_EQ(ConvertCursorShape(holder.image, data.Shape(kCursorMonochrome), 0, 1), STATUS_SUCCESS);
  EXPECT_EQ(holder.image.width, 64u);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      if (x < 32 && y < 32) continue;
      ASSERT_EQ(holder.Pixel(x, y), kTransparent) << x << "," << y;
    }
  }
}

// A 150×140 shape is cut to 128, so pixel (127, 127) is the last one kept in each orientation.
TEST(CursorImage, ShapesLargerThanTheImageAreCutToIt) {
  ShapeData data(150, 140);
  for (const Orientation& o : kOrientations) {
    ImageHolder holder;
    ASSERT_EQ(ConvertCursorShape(holder.image, data.Shape(kCursorReadyMade), o.rotation, o.mirror), STATUS_SUCCESS);
    EXPECT_EQ(holder.image.width, 128u);
    uint32_t ix, iy;
    Place(o, 128, 127, 127, &ix, &iy);
    EXPECT_EQ(holder.Pixel(ix, iy), data.Color(127, 127)) << o.name;
  }
}

TEST(CursorImage, AlphaShapeWithNegativePitchWalksRowsBackwards) {
  ShapeData data(5, 4);
  CursorShape shape = data.Shape(kCursorColorAlpha);
  // Present the rows bottom-up: the shape's first row is the data's last.
  shape.color = data.color.data() + size_t(data.colorPitch) * 3;
  shape.colorPitch = -data.colorPitch;
  for (const Orientation& o : {kOrientations[0], kOrientations[4]}) {
    ImageHolder holder;
    ASSERT_EQ(ConvertCursorShape(holder.image, shape, o.rotation, o.mirror), STATUS_SUCCESS);
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t x = 0; x < 5; ++x) {
        uint32_t ix, iy;
        Place(o, 64, x, y, &ix, &iy);
        ASSERT_EQ(holder.Pixel(ix, iy), data.Color(x, 3 - y)) << o.name << " " << x << "," << y;
      }
    }
    // Only the shape's own width is copied, not the pitch's padding.
    if (o.rotation == 0) {
      // Image pixel (5, 0), just right of the 5-wide shape, keeps the alpha background 0 rather
      // than the pitch padding.
      EXPECT_EQ(holder.Pixel(5, 0), 0u);
    }
  }
}

TEST(CursorImage, UnusableShapeDataLeavesABlankImageThatItsHeaderDescribes) {
  ShapeData data(8, 8);
  struct Case {
    const char* what;
    uint32_t type;
    void (*spoil)(CursorShape&);
    uint32_t fill;
    uint16_t format;
  } cases[] = {
      {"colour format not 6", kCursorColorMasked, [](CursorShape& s) { s.colorFormat = 5; }, kTransparent, 2},
      {"mask format not 1", kCursorColorMasked, [](CursorShape& s) { s.maskFormat = 2; }, kTransparent, 2},
      {"no mask", kCursorColorMasked, [](CursorShape& s) { s.mask = nullptr; }, kTransparent, 2},
      {"no colour", kCursorReadyMade, [](CursorShape& s) { s.color = nullptr; }, kTransparent, 2},
      {"alpha, colour format not 6", kCursorColorAlpha, [](CursorShape& s) { s.colorFormat = 0; }, 0u, 1},
      {"monochrome without planes", kCursorMonochrome, [](CursorShape& s) { s.mask = nullptr; }, kTransparent, 2},
      {"unknown type", 3, [](CursorShape&) {}, kTransparent, 2},
      {"zero width", kCursorReadyMade, [](CursorShape& s) { s.width = 0; }, kTransparent, 2},
  };
  for (const auto& c : cases) {
    ImageHolder holder;
    // A previous alpha image: its header must not survive over the new pixels.
    ASSERT_EQ(ConvertCursorShape(holder.image, data.Shape(kCursorColorAlpha), 0, 1), STATUS_SUCCESS);
    CursorShape shape = data.Shape(c.type);
    c.spoil(shape);
    // Every spoiled shape still converts with success, leaving a blank image whose header and kind
    // match the shape's type.
    ASSERT_EQ(ConvertCursorShape(holder.image, shape, 0, 1), STATUS_SUCCESS) << c.what;
    for (uint32_t i = 0; i < 64 * 64; ++i) ASSERT_EQ(holder.Pixel(i % 64, i / 64), c.fill) << c.what << " pixel " << i;
    EXPECT_EQ(holder.HeaderWord(0), c.format) << c.what;
    EXPECT_EQ(holder.image.kind, c.format == 1 ? 4u : 8u) << c.what;
    EXPECT_EQ(holder.image.hotspotX, 3) << c.what;
  }
}

TEST(CursorImage, BufferIsAllocatedOnceAndReused) {
  ShapeData small(8, 8), large(120, 120);
  ImageHolder holder;
  ASSERT_EQ(ConvertCursorShape(holder.image, small.Shape(kCursorReadyMade), 0, 1), STATUS_SUCCESS);
  uint8_t* first = holder.image.buffer;
  // 65544 is 128·128·4 plus the 8 header bytes, enough for the largest side, so later shapes of
  // any size reuse this buffer.
  EXPECT_EQ(holder.image.bufferSize, 65544u);
  const uint64_t allocations = kernel::verifier::AllocationCount();
  ASSERT_EQ(ConvertCursorShape(holder.image, large.Shape(kCursorReadyMade), 0, 1), STATUS_SUCCESS);
  ASSERT_EQ(ConvertCursorShape(holder.image, small.Shape(kCursorColorMasked), 0, 1), STATUS_SUCCESS);
  EXPECT_EQ(holder.image.buffer, first);
  EXPECT_EQ(kernel::verifier::AllocationCount(), allocations);
  // Exactly one tagged block, the image buffer, is outstanding.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTag), 1u);
  FreeCursorImage(holder.image);
  EXPECT_EQ(holder.image.buffer, nullptr);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTag), 0u);
}

TEST(CursorImage, ConversionFailsWhenTheImageBufferCannotBeHad) {
  ShapeData data(8, 8);
  ImageHolder holder;
  // Every allocation with this tag now fails, so the buffer stays null until the faults are
  // cleared and the next conversion allocates it.
  kernel::verifier::FailAllocationsWithTag(kTag);
  EXPECT_EQ(ConvertCursorShape(holder.image, data.Shape(kCursorReadyMade), 0, 1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(holder.image.buffer, nullptr);
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(ConvertCursorShape(holder.image, data.Shape(kCursorReadyMade), 0, 1), STATUS_SUCCESS);
}

TEST(CursorImage, RotatedMonochromeWithoutScratchBufferIsTransparent) {
  ShapeData data(8, 8);
  ImageHolder holder;
  ASSERT_EQ(ConvertCursorShape(holder.image, data.Shape(kCursorColorAlpha), 0, 1), STATUS_SUCCESS);
  kernel::verifier::FailAllocationsWithTag(kTag);  // the image buffer exists; the scratch buffer fails
  ASSERT_EQ(ConvertCursorShape(holder.image, data.Shape(kCursorMonochrome), 1, 1), STATUS_SUCCESS);
  kernel::verifier::ClearAllocationFaults();
  for (uint32_t i = 0; i < 64 * 64; ++i) ASSERT_EQ(holder.Pixel(i % 64, i / 64), kTransparent) << i;
  EXPECT_EQ(holder.HeaderWord(0), 2);
  EXPECT_EQ(holder.image.kind, 8u);
  // The one outstanding block is the image buffer.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTag), 1u);  // the scratch buffer is not left behind
}

}  // namespace
}  // namespace driver::test

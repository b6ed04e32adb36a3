// Rotated and mirrored region copies: every pixel of small frames with unique values is found at
// the device position the rotation table gives, and rectangles map to and from device coordinates.
#include "driver/pipeline/rotate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/pipeline/pixel_reference.h"

namespace driver::test {
namespace {

// Device position of frame pixel (x, y) on a W x H frame, straight from the rotation table.
void DevicePoint(int32_t rotation, int32_t w, int32_t h, int32_t x, int32_t y, int32_t* dx, int32_t* dy) {
  // Maps one frame pixel to its device position by the rotation table. On a 7 x 5 frame, pixel (0,
  // 0) goes to (4, 0) under rotation 1 and to (6, 4) under 2. Every other rotation, 3 included,
  // takes the default branch and gives (0, 6).
  switch (rotation) {
    case 1: *dx = h - 1 - y, *dy = x; break;
    case 2: *dx = w - 1 - x, *dy = h - 1 - y; break;
    default: *dx = y, *dy = w - 1 - x; break;
  }
}

// A frame whose pixel (x, y) holds a value no other pixel has.
TestFrame UniqueFrame(uint32_t w, uint32_t h, uint32_t bytesPerPixel) {
  // y * 256 + x differs for each pixel while x stays below 256. On four-byte pixels the column
  // also lands in the top byte, so a misplaced copy shows as a wrong value.
  TestFrame frame(w, h, bytesPerPixel, 1, 8);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) frame.SetPixel(x, y, 0x00A00000u + y * 256 + x + (bytesPerPixel == 2 ? 0 : 0x1000000u * (x + 1)));
  }
  return frame;
}

struct RotationCase {
  int32_t rotation;
  DirtyRect rect;
};

TEST(RotatedCopy, EveryPixelLandsWhereTheRotationTablePutsIt) {
  const uint32_t w = 7, h = 5;
  // Cases cover whole frames, an inner rectangle and edge rectangles: {6, 4, 7, 5} is the
  // bottom-right pixel alone, and {0, 3, 4, 5} touches the left and bottom edges.
  const RotationCase cases[] = {
      {1, {0, 0, 7, 5}}, {2, {0, 0, 7, 5}}, {3, {0, 0, 7, 5}},
      {1, {2, 1, 5, 4}}, {2, {2, 1, 5, 4}}, {3, {2, 1, 5, 4}},
      {1, {6, 4, 7, 5}}, {3, {0, 3, 4, 5}},
  };
  for (uint32_t bytesPerPixel : {2u, 4u}) {
    TestFrame frame = UniqueFrame(w, h, bytesPerPixel);
    for (const RotationCase& c : cases) {
      // The device rectangle sizes the output buffer; for rotations 1 and 3 its width and height
      // are the frame rectangle's swapped.
      const DirtyRect device = MapRectToDevice(c.rect, c.rotation, w, h);
      const uint32_t dw = uint32_t(device.right - device.left), dh = uint32_t(device.bottom - device.top);
      // Four spare bytes per output row, filled with 0xEE, let the check at the end catch any
      // write past a row's dw pixels.
      const uint32_t pitch = dw * bytesPerPixel + 4;
      std::vector<uint8_t> out(size_t(pitch) * dh, 0xEE);
      ASSERT_EQ(CopyRotatedRegion(frame.bytes.data(), frame.pitch, bytesPerPixel, w, h, c.rotation, c.rect,
                                  PixelTransfer::Copy, out.data(), pitch),
                STATUS_SUCCESS);
      for (int32_t y = c.rect.top; y < c.rect.bottom; ++y) {
        for (int32_t x = c.rect.left; x < c.rect.right; ++x) {
          int32_t dx, dy;
          DevicePoint(c.rotation, w, h, x, y, &dx, &dy);
          // Every mapped pixel must fall inside the rectangle MapRectToDevice returned, or the
          // indexing below would leave the buffer.
          ASSERT_GE(dx, device.left);
          ASSERT_LT(dx, device.right);
          ASSERT_GE(dy, device.top);
          ASSERT_LT(dy, device.bottom);
          uint32_t actual = 0;
          // Only bytesPerPixel bytes go into a zeroed word, so for two-byte pixels the upper bytes
          // stay zero.
          std::memcpy(&actual, &out[size_t(dy - device.top) * pitch + size_t(dx - device.left) * bytesPerPixel],
                      bytesPerPixel);
          ASSERT_EQ(actual, frame.Pixel(x, y)) << "rotation " << c.rotation << " bpp " << bytesPerPixel
                                               << " pixel " << x << "," << y;
        }
      }
      for (uint32_t row = 0; row < dh; ++row) {
        for (uint32_t i = dw * bytesPerPixel; i < pitch; ++i) ASSERT_EQ(out[size_t(row) * pitch + i], 0xEE);
      }
    }
  }
}

TEST(RotatedCopy, SixteenBitPixelsCanBeExpandedOnTheWay) {
  // Expand16To32 writes four bytes per pixel, so the output pitch is dw * 4 and each element is
  // compared with Expand565 of the two-byte source value.
  TestFrame frame = UniqueFrame(6, 4, 2);
  const DirtyRect rect{1, 1, 6, 3};
  for (int32_t rotation = 1; rotation <= 3; ++rotation) {
    const DirtyRect device = MapRectToDevice(rect, rotation, 6, 4);
    const uint32_t dw = uint32_t(device.right - device.left), dh = uint32_t(device.bottom - device.top);
    std::vector<uint32_t> out(size_t(dw) * dh);
    ASSERT_EQ(CopyRotatedRegion(frame.bytes.data(), frame.pitch, 2, 6, 4, rotation, rect, PixelTransfer::Expand16To32,
                                reinterpret_cast<uint8_t*>(out.data()), dw * 4),
              STATUS_SUCCESS);
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      for (int32_t x = rect.left; x < rect.right; ++x) {
        int32_t dx, dy;
        DevicePoint(rotation, 6, 4, x, y, &dx, &dy);
        ASSERT_EQ(out[size_t(dy - device.top) * dw + size_t(dx - device.left)], Expand565(uint16_t(frame.Pixel(x, y))))
            << "rotation " << rotation;
      }
    }
  }
}

TEST(RotatedCopy, RefusesWhatItCannotCopy) {
  TestFrame frame(4, 4);
  uint8_t out[64];
  struct Case {
    int32_t rotation;
    DirtyRect rect;
    uint32_t bytesPerPixel;
    PixelTransfer transfer;
  } cases[] = {
      {0, {0, 0, 2, 2}, 4, PixelTransfer::Copy},          {4, {0, 0, 2, 2}, 4, PixelTransfer::Copy},
      {1, {0, 0, 0, 2}, 4, PixelTransfer::Copy},          {1, {2, 2, 5, 4}, 4, PixelTransfer::Copy},
      {1, {-1, 0, 2, 2}, 4, PixelTransfer::Copy},         {1, {0, 0, 2, 2}, 5, PixelTransfer::Copy},
      {1, {0, 0, 2, 2}, 4, PixelTransfer::Expand16To32},
  };
  // Each case breaks one rule and must be refused: rotation 0 or 4, an empty rectangle, one past
  // the 4-pixel width, one starting at a negative column, 5 bytes per pixel, and Expand16To32 from
  // four-byte pixels.
  for (const Case& c : cases) {
    EXPECT_EQ(CopyRotatedRegion(frame.bytes.data(), frame.pitch, c.bytesPerPixel, 4, 4, c.rotation, c.rect, c.transfer,
                                out, 16),
              STATUS_INVALID_PARAMETER)
        << "rotation " << c.rotation;
  }
}

TEST(RectMapping, DeviceRectangleIsTheImageOfItsPixelsAndMapsBack) {
  const uint32_t w = 9, h = 6;
  const DirtyRect rects[] = {{0, 0, 9, 6}, {1, 2, 4, 5}, {8, 5, 9, 6}, {0, 0, 1, 1}, {3, 0, 9, 2}};
  for (int32_t rotation = 1; rotation <= 3; ++rotation) {
    for (const DirtyRect& r : rects) {
      // Starts inverted so the first mapped pixel sets all four sides; each later pixel only
      // widens the box, whose right and bottom are exclusive.
      DirtyRect box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
      for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
          int32_t dx, dy;
          DevicePoint(rotation, w, h, x, y, &dx, &dy);
          box = {std::min(box.left, dx), std::min(box.top, dy), std::max(box.right, dx + 1), std::max(box.bottom, dy + 1)};
        }
      }
      const DirtyRect device = MapRectToDevice(r, rotation, w, h);
      EXPECT_EQ(device, box) << "rotation " << rotation;
      // Mapping the device rectangle back with the same rotation and frame size must give the
      // original rectangle exactly.
      EXPECT_EQ(MapRectToFrame(device, rotation, w, h), r) << "rotation " << rotation;
    }
  }
  // Rotation 1 sends pixel (0, 0) of a 1920 x 1080 frame to column 1080 - 1 - 0 = 1079, row 0.
  // RotatedSize swaps width and height for rotation 1 but not for 2.
  EXPECT_EQ(MapRectToDevice({0, 0, 1, 1}, 1, 1920, 1080), (DirtyRect{1079, 0, 1080, 1}));
  EXPECT_EQ(RotatedSize(1, 1920, 1080).width, 1080u);
  EXPECT_EQ(RotatedSize(2, 1920, 1080).width, 1920u);
}

TEST(MirroredCopy, ReversesRowsOrRowOrder) {
  for (uint32_t bytesPerPixel : {2u, 4u}) {
    TestFrame frame = UniqueFrame(5, 3, bytesPerPixel);
    for (int32_t mirror : {2, 3}) {
      // The mirrored output is packed with no row padding, five pixels per row, followed by 8
      // spare bytes that must keep the fill byte.
      std::vector<uint8_t> out(5 * 3 * bytesPerPixel + 8, 0xEE);
      ASSERT_EQ(CopyMirroredRegion(frame.Row(0) + 0, frame.pitch, bytesPerPixel, 5, 3, mirror, out.data()), STATUS_SUCCESS);
      for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
          // Mirror 2 reverses each row (output x reads source 4 - x), and mirror 3 reverses the
          // row order (output y reads source 2 - y).
          uint32_t sx = mirror == 2 ? 4 - x : x, sy = mirror == 3 ? 2 - y : y, actual = 0;
          std::memcpy(&actual, &out[(size_t(y) * 5 + x) * bytesPerPixel], bytesPerPixel);
          ASSERT_EQ(actual, frame.Pixel(sx, sy)) << "mirror " << mirror << " bpp " << bytesPerPixel;
        }
      }
      for (size_t i = 5 * 3 * bytesPerPixel; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
    }
  }
  TestFrame frame(4, 4);
  uint8_t out[64];
  // Three calls are refused: mirror 1, 3 bytes per pixel, and a zero width.
  EXPECT_EQ(CopyMirroredRegion(frame.bytes.data(), frame.pitch, 4, 2, 2, 1, out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CopyMirroredRegion(frame.bytes.data(), frame.pitch, 3, 2, 2, 2, out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CopyMirroredRegion(frame.bytes.data(), frame.pitch, 4, 0, 2, 2, out), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace driver::test

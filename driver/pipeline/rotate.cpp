// Rotated and mirrored region copies. The rotated copy walks the frame region row by row and puts
// each pixel where the device shows it; only the dirty region is touched.
#include "driver/pipeline/rotate.h"

#include <cstring>

namespace driver {
namespace {

// Moves one pixel through memcpy, so neither pointer needs any alignment; Copy moves kSourceBytes
// bytes unchanged, while Expand16To32 reads two bytes and always writes four.
template <uint32_t kSourceBytes, PixelTransfer kTransfer>
inline void MovePixel(const uint8_t* from, uint8_t* to) {
  if constexpr (kTransfer == PixelTransfer::Expand16To32) {
    uint16_t pixel;
    std::memcpy(&pixel, from, sizeof pixel);
    // Splits the 5:6:5 value: bits 15-11 are red, 10-5 green and 4-0 blue.
    uint32_t red = uint32_t(pixel) >> 11, green = (uint32_t(pixel) >> 5) & 0x3F, blue = pixel & 0x1Fu;
    // Each channel goes to the top of its byte (blue bits 3-7, green 10-15, red 19-23), and the
    // low bits and the fourth byte stay zero; for pure red 0xF800, red is 31 and wide is 0xF80000,
    // so the R byte is 0xF8.
    uint32_t wide = red << 19 | green << 10 | blue << 3;
    std::memcpy(to, &wide, sizeof wide);
  } else {
    std::memcpy(to, from, kSourceBytes);
  }
}

// Position of frame pixel (x, y) of rectangle `r` inside the device rectangle it maps to.
template <int32_t kRotation>
inline void DevicePosition(int32_t x, int32_t y, const DirtyRect& r, int32_t* dx, int32_t* dy) {
  // Offsets are relative to the device rectangle, not the whole device: for rotation 1 and r =
  // {10, 20, 14, 22} (4 x 2), frame pixel (10, 20) lands at (1, 0), so the rectangle's top-left
  // corner becomes its top-right.
  if constexpr (kRotation == 1) {
    *dx = r.bottom - 1 - y;
    *dy = x - r.left;
  } else if constexpr (kRotation == 2) {
    *dx = r.right - 1 - x;
    *dy = r.bottom - 1 - y;
  } else {
    *dx = y - r.top;
    *dy = r.right - 1 - x;
  }
}

// Reads the frame row by row and scatters each pixel into the device rectangle that starts at
// `destination`; for rotations 1 and 3 that rectangle is r's height wide and r's width tall, so
// destinationPitch must cover the former.
template <int32_t kRotation, uint32_t kSourceBytes, PixelTransfer kTransfer>
void RotateRegion(const uint8_t* frame, uint32_t framePitch, const DirtyRect& r, uint8_t* destination,
                  uint32_t destinationPitch) {
  // The output pixel is four bytes when expanding, otherwise the same size as the source.
  constexpr uint32_t kDestinationBytes = kTransfer == PixelTransfer::Expand16To32 ? 4 : kSourceBytes;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const uint8_t* row = frame + size_t(y) * framePitch;
    for (int32_t x = r.left; x < r.right; ++x) {
      int32_t dx, dy;
      DevicePosition<kRotation>(x, y, r, &dx, &dy);
      MovePixel<kSourceBytes, kTransfer>(row + size_t(x) * kSourceBytes,
                                         destination + size_t(dy) * destinationPitch + size_t(dx) * kDestinationBytes);
    }
  }
}

template <uint32_t kSourceBytes, PixelTransfer kTransfer>
void RotateRegionBy(int32_t rotation, const uint8_t* frame, uint32_t framePitch, const DirtyRect& r,
                    uint8_t* destination, uint32_t destinationPitch) {
  switch (rotation) {
    case 1: RotateRegion<1, kSourceBytes, kTransfer>(frame, framePitch, r, destination, destinationPitch); break;
    case 2: RotateRegion<2, kSourceBytes, kTransfer>(frame, framePitch, r, destination, destinationPitch); break;
    // Only codes 1 to 3 get here after CopyRotatedRegion's check, so the default stands for 3.
    default: RotateRegion<3, kSourceBytes, kTransfer>(frame, framePitch, r, destination, destinationPitch); break;
  }
}

// Writes source pixel width - 1 - x to position x, one pixel at a time.
template <uint32_t kBytes>
void ReverseRow(const uint8_t* source, uint32_t width, uint8_t* destination) {
  for (uint32_t x = 0; x < width; ++x) {
    std::memcpy(destination + size_t(x) * kBytes, source + size_t(width - 1 - x) * kBytes, kBytes);
  }
}

}  // namespace

// Quarter turns swap the sides, so 1920 x 1080 becomes 1080 x 1920; any other code keeps them.
DeviceSize RotatedSize(int32_t rotation, uint32_t frameWidth, uint32_t frameHeight) {
  if (rotation == 1 || rotation == 3) return {frameHeight, frameWidth};
  return {frameWidth, frameHeight};
}

DirtyRect MapRectToDevice(const DirtyRect& r, int32_t rotation, uint32_t frameWidth, uint32_t frameHeight) {
  const int32_t w = int32_t(frameWidth), h = int32_t(frameHeight);
  switch (rotation) {
    // With W = 1920 and H = 1080, frame {0, 0, 100, 50} becomes device {1030, 0, 1080, 100}; w and
    // h stay the frame's sides in every case.
    case 1: return {h - r.bottom, r.left, h - r.top, r.right};
    case 2: return {w - r.right, h - r.bottom, w - r.left, h - r.top};
    case 3: return {r.top, w - r.right, r.bottom, w - r.left};
    default: return r;
  }
}

DirtyRect MapRectToFrame(const DirtyRect& d, int32_t rotation, uint32_t frameWidth, uint32_t frameHeight) {
  const int32_t w = int32_t(frameWidth), h = int32_t(frameHeight);
  switch (rotation) {
    // Inverts MapRectToDevice with the same frame sides: device {1030, 0, 1080, 100} under
    // rotation 1 comes back as {0, 0, 100, 50}.
    case 1: return {d.top, h - d.right, d.bottom, h - d.left};
    case 2: return {w - d.right, h - d.bottom, w - d.left, h - d.top};
    case 3: return {w - d.bottom, d.left, w - d.top, d.right};
    default: return d;
  }
}

DirtyRect MirrorRect(const DirtyRect& r, int32_t mirrorMode, uint32_t frameWidth, uint32_t frameHeight) {
  const int32_t w = int32_t(frameWidth), h = int32_t(frameHeight);
  switch (mirrorMode) {
    // Mode 2 with W = 1920 turns {0, 0, 100, 50} into {1820, 0, 1920, 50}, and a second call
    // restores it.
    case 2: return {w - r.right, r.top, w - r.left, r.bottom};
    case 3: return {r.left, h - r.bottom, r.right, h - r.top};
    default: return r;
  }
}

NTSTATUS CopyRotatedRegion(const uint8_t* frame, uint32_t framePitch, uint32_t bytesPerPixel,
                           uint32_t frameWidth, uint32_t frameHeight, int32_t rotation,
                           const DirtyRect& r, PixelTransfer transfer, uint8_t* destination,
                           uint32_t destinationPitch) {
  // Left and top are checked as signed values; a negative right or bottom turns into a large
  // unsigned value and fails the frame bound. The destination's size is not checked here.
  if (rotation < 1 || rotation > 3 || !frame || !destination || r.IsEmpty() || r.left < 0 || r.top < 0 ||
      uint32_t(r.right) > frameWidth || uint32_t(r.bottom) > frameHeight) {
    return STATUS_INVALID_PARAMETER;
  }
  // Expansion accepts only 2-byte sources; a 4-byte frame with Expand16To32 is rejected, not
  // copied.
  if (transfer == PixelTransfer::Expand16To32) {
    if (bytesPerPixel != 2) return STATUS_INVALID_PARAMETER;
    RotateRegionBy<2, PixelTransfer::Expand16To32>(rotation, frame, framePitch, r, destination, destinationPitch);
    return STATUS_SUCCESS;
  }
  // Each pixel size gets its own template, so the inner loop's memcpy length is a constant.
  switch (bytesPerPixel) {
    case 2: RotateRegionBy<2, PixelTransfer::Copy>(rotation, frame, framePitch, r, destination, destinationPitch); break;
    case 3: RotateRegionBy<3, PixelTransfer::Copy>(rotation, frame, framePitch, r, destination, destinationPitch); break;
    case 4: RotateRegionBy<4, PixelTransfer::Copy>(rotation, frame, framePitch, r, destination, destinationPitch); break;
    default: return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CopyMirroredRegion(const uint8_t* region, uint32_t regionPitch, uint32_t bytesPerPixel,
                            uint32_t width, uint32_t height, int32_t mirrorMode, uint8_t* destination) {
  if ((bytesPerPixel != 2 && bytesPerPixel != 4) || (mirrorMode != 2 && mirrorMode != 3) || !region ||
      !destination || !width || !height) {
    return STATUS_INVALID_PARAMETER;
  }
  // The copy is packed: row y starts at y x width x bytesPerPixel, whatever regionPitch is.
  const size_t rowBytes = size_t(width) * bytesPerPixel;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* to = destination + y * rowBytes;
    // A top-bottom flip needs no work per pixel: whole source rows are copied in reverse order.
    if (mirrorMode == 3) {
      std::memcpy(to, region + size_t(height - 1 - y) * regionPitch, rowBytes);
    } else if (bytesPerPixel == 4) {
      ReverseRow<4>(region + size_t(y) * regionPitch, width, to);
    } else {
      ReverseRow<2>(region + size_t(y) * regionPitch, width, to);
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace driver

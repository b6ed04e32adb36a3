// Rotated and mirrored copies of a frame-buffer region, and the mapping of rectangles between
// frame coordinates and the device's coordinates on a rotated head.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"

namespace driver {

// Rotation codes: 1 quarter turn clockwise, 2 half turn, 3 quarter turn counter-clockwise. For a
// frame of W x H, frame pixel (x, y) goes to device (H - 1 - y, x), (W - 1 - x, H - 1 - y) and
// (y, W - 1 - x) respectively; the device is H x W for 1 and 3.
struct DeviceSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
DeviceSize RotatedSize(int32_t rotation, uint32_t frameWidth, uint32_t frameHeight);

// Frame rectangle to device rectangle and back; a rotation other than 1 to 3 leaves it as it is.
DirtyRect MapRectToDevice(const DirtyRect& frameRect, int32_t rotation, uint32_t frameWidth, uint32_t frameHeight);
DirtyRect MapRectToFrame(const DirtyRect& deviceRect, int32_t rotation, uint32_t frameWidth, uint32_t frameHeight);
// A rectangle's place on a mirrored head: mirror mode 2 flips it left to right, 3 top to bottom;
// other modes leave it. Its own inverse.
DirtyRect MirrorRect(const DirtyRect& rect, int32_t mirrorMode, uint32_t frameWidth, uint32_t frameHeight);

// How the copies treat each pixel: moved as it is, or (for 16-bit frame buffers) expanded from
// RGB 5:6:5 to B, G, R, X as Convert16To32 does.
enum class PixelTransfer { Copy, Expand16To32 };

// Copies `frameRect` of a W x H frame into `destination` in device orientation: row r of the
// destination is row r of the device rectangle, at `destinationPitch`. `bytesPerPixel` is the
// frame's (2 or 4; 3 only with Copy). STATUS_INVALID_PARAMETER for a rotation other than 1 to 3,
// an empty rectangle or one outside the frame, or an unsupported pixel size.
NTSTATUS CopyRotatedRegion(const uint8_t* frame, uint32_t framePitch, uint32_t bytesPerPixel,
                           uint32_t frameWidth, uint32_t frameHeight, int32_t rotation,
                           const DirtyRect& frameRect, PixelTransfer transfer, uint8_t* destination,
                           uint32_t destinationPitch);

// Mirror codes: 2 left-right (each row right-most pixel first), 3 top-bottom (bottom row first).
// Rows of the copy follow each other directly (pitch = region width x bytesPerPixel).
// STATUS_INVALID_PARAMETER for another mirror code, pixels other than 2 or 4 bytes, or an empty
// region.
NTSTATUS CopyMirroredRegion(const uint8_t* region, uint32_t regionPitch, uint32_t bytesPerPixel,
                            uint32_t width, uint32_t height, int32_t mirrorMode, uint8_t* destination);

}  // namespace driver

// Conversion of a client's cursor shape into the device's cursor image: the square 32-bit image
// with its 8-byte header that the cursor code uploads into the device's cursor slots, turned and
// mirrored as the head shows it.
#pragma once
#include <cstdint>

#include "kernel/status.h"

namespace driver {

enum CursorShapeType : uint32_t {
  kCursorMonochrome = 1,    // AND plane in `mask`, XOR plane in `color`, 1 bit per pixel each
  kCursorColorMasked = 2,   // 32-bit colour with a 1-bit mask
  kCursorColorAlpha = 4,    // 32-bit colour with alpha, copied unchanged
  kCursorReadyMade = 8,     // 32-bit AND/XOR pixels, copied unchanged
};

inline constexpr uint32_t kCursorMaskFormat = 1;
inline constexpr uint32_t kCursorColorFormat = 6;

// The shape as the client hands it over. Row y of a plane starts at plane + y x pitch; a negative
// pitch (allowed for the colour of type 4) walks the rows backwards through memory.
struct CursorShape {
  uint32_t type = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  const uint8_t* mask = nullptr;
  uint32_t maskFormat = 0;
  int32_t maskPitch = 0;
  const uint8_t* color = nullptr;
  uint32_t colorFormat = 0;
  int32_t colorPitch = 0;
};

// Image formats in the header's first word.
inline constexpr uint16_t kCursorImageAlpha = 1;   // from type 4
inline constexpr uint16_t kCursorImageAndXor = 2;  // all other types: top byte AND, low 24 bits XOR

// Image kinds recorded for the cursor slots.
inline constexpr uint32_t kCursorKindAlpha = 4;
inline constexpr uint32_t kCursorKindAndXor = 8;

inline constexpr uint32_t kCursorImageHeaderBytes = 8;
inline constexpr uint32_t kCursorImageMaxSide = 128;
inline constexpr uint32_t kCursorImageBufferBytes =
    kCursorImageHeaderBytes + kCursorImageMaxSide * kCursorImageMaxSide * 4;  // 65544

// The converted image, kept by the head's cursor state. `buffer` comes from non-paged pool with
// tag "hwc " and is reused by later conversions; FreeCursorImage gives it back.
struct CursorImage {
  uint8_t* buffer = nullptr;  // 8-byte header, then width x height pixels
  uint32_t bufferSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  uint32_t byteLength = 0;  // bytes of pixels behind the header
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  uint32_t kind = 0;
};

// Side of the square image for a shape: 64, 96 or 128 (larger shapes are cut to 128).
uint32_t CursorImageSide(uint32_t width, uint32_t height);

// Converts `shape` into `image` for a head with `rotation` (0 to 3) and `mirrorMode` (1 none, 2
// left-right, 3 top-bottom; ignored while rotated). Fails only when the image buffer cannot be
// had; a shape whose data is unusable leaves a blank image (transparent, or cleared for type 4)
// whose header and kind describe it.
NTSTATUS ConvertCursorShape(CursorImage& image, const CursorShape& shape, int32_t rotation,
                            int32_t mirrorMode);

void FreeCursorImage(CursorImage& image);

}  // namespace driver

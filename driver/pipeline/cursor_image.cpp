// Cursor shape to device cursor image. Three families of copy routines, one per pixel rule
// (unchanged with the rest cleared, colour with mask, unchanged with the rest transparent), each
// instantiated for the six orientations a head can have.
#include "driver/pipeline/cursor_image.h"

#include <cstring>

#include "kernel/pool.h"

namespace driver {
namespace {

constexpr kernel::PoolTag kCursorTag("hwc ");

constexpr uint32_t kTransparent = 0xFF000000u;  // AND keeps the screen, XOR changes nothing
constexpr uint32_t kInvert = 0xFFFFFFFFu;

enum class Orientation { Plain, MirrorLeftRight, MirrorTopBottom, QuarterClockwise, HalfTurn, QuarterCounterClockwise };

// Rotation decides first; the mirror code counts only on an unrotated head.
Orientation ChooseOrientation(int32_t rotation, int32_t mirrorMode) {
  switch (rotation) {
    case 1: return Orientation::QuarterClockwise;
    case 2: return Orientation::HalfTurn;
    case 3: return Orientation::QuarterCounterClockwise;
    default: break;
  }
  if (mirrorMode == 2) return Orientation::MirrorLeftRight;
  if (mirrorMode == 3) return Orientation::MirrorTopBottom;
  return Orientation::Plain;
}

// Index in the square image of side `side` that shape pixel (x, y) goes to.
template <Orientation kOrientation>
inline uint32_t Destination(uint32_t x, uint32_t y, uint32_t side) {
  switch (kOrientation) {
    case Orientation::Plain: return y * side + x;
    case Orientation::MirrorLeftRight: return y * side + (side - 1 - x);
    case Orientation::MirrorTopBottom: return (side - 1 - y) * side + x;
    case Orientation::QuarterClockwise: return x * side + (side - 1 - y);
    case Orientation::HalfTurn: return (side - 1 - y) * side + (side - 1 - x);
    case Orientation::QuarterCounterClockwise: return (side - 1 - x) * side + y;
  }
  return 0;
}

inline uint32_t LoadPixel(const uint8_t* row, uint32_t x) {
  uint32_t value;
  std::memcpy(&value, row + 4 * size_t(x), sizeof value);
  return value;
}

inline void StorePixel(uint8_t* pixels, uint32_t index, uint32_t value) {
  std::memcpy(pixels + 4 * size_t(index), &value, sizeof value);
}

inline bool MaskBit(const uint8_t* row, uint32_t x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

inline const uint8_t* Row(const uint8_t* plane, int32_t pitch, uint32_t y) {
  return plane + ptrdiff_t(pitch) * ptrdiff_t(y);
}

// What a copy routine reads: the shape's planes, cut to the image.
struct CopySource {
  const uint8_t* color;
  int32_t colorPitch;
  uint32_t colorFormat;
  const uint8_t* mask;
  int32_t maskPitch;
  uint32_t maskFormat;
  uint32_t width;   // already limited to the image side
  uint32_t height;  // likewise
};

bool CopyUsable(const CopySource& source, const uint8_t* pixels) {
  return source.color && pixels && source.width && source.height &&
         source.colorFormat == kCursorColorFormat;
}

// Families "unchanged, rest 0" (type 4) and "unchanged, rest transparent" (types 8 and 1): the
// rest was filled before the copy, so both move pixels unchanged and differ only in that fill.
template <Orientation kOrientation>
bool CopyUnchanged(const CopySource& source, uint8_t* pixels, uint32_t side) {
  if (!CopyUsable(source, pixels)) return false;
  for (uint32_t y = 0; y < source.height; ++y) {
    const uint8_t* row = Row(source.color, source.colorPitch, y);
    if constexpr (kOrientation == Orientation::Plain) {
      std::memcpy(pixels + 4 * size_t(y) * side, row, 4 * size_t(source.width));
    } else {
      for (uint32_t x = 0; x < source.width; ++x) {
        StorePixel(pixels, Destination<kOrientation>(x, y, side), LoadPixel(row, x));
      }
    }
  }
  return true;
}

inline uint32_t MaskedPixel(uint32_t color, bool maskBit) {
  color &= 0x00FFFFFFu;
  if (maskBit && color == 0x00FFFFFFu) return kInvert;
  if (maskBit && color == 0) return kTransparent;
  return color;  // opaque colour, with or without the mask bit
}

// Family "colour with mask" (type 2).
template <Orientation kOrientation>
bool CopyMasked(const CopySource& source, uint8_t* pixels, uint32_t side) {
  if (!CopyUsable(source, pixels) || !source.mask || source.maskFormat != kCursorMaskFormat) return false;
  for (uint32_t y = 0; y < source.height; ++y) {
    const uint8_t* colorRow = Row(source.color, source.colorPitch, y);
    const uint8_t* maskRow = Row(source.mask, source.maskPitch, y);
    for (uint32_t x = 0; x < source.width; ++x) {
      StorePixel(pixels, Destination<kOrientation>(x, y, side),
                 MaskedPixel(LoadPixel(colorRow, x), MaskBit(maskRow, x)));
    }
  }
  return true;
}

using CopyRoutine = bool (*)(const CopySource&, uint8_t*, uint32_t);

// The six members of each family, indexed by Orientation.
constexpr CopyRoutine kUnchangedFamily[] = {
    CopyUnchanged<Orientation::Plain>,           CopyUnchanged<Orientation::MirrorLeftRight>,
    CopyUnchanged<Orientation::MirrorTopBottom>, CopyUnchanged<Orientation::QuarterClockwise>,
    CopyUnchanged<Orientation::HalfTurn>,        CopyUnchanged<Orientation::QuarterCounterClockwise>,
};
constexpr CopyRoutine kMaskedFamily[] = {
    CopyMasked<Orientation::Plain>,           CopyMasked<Orientation::MirrorLeftRight>,
    CopyMasked<Orientation::MirrorTopBottom>, CopyMasked<Orientation::QuarterClockwise>,
    CopyMasked<Orientation::HalfTurn>,        CopyMasked<Orientation::QuarterCounterClockwise>,
};

void Fill(uint8_t* pixels, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i) StorePixel(pixels, i, value);
}

// Type 1: the AND and XOR planes into AND/XOR pixels of a square buffer already filled with
// transparent pixels.
bool ExpandMonochrome(const CursorShape& shape, uint32_t width, uint32_t height, uint8_t* pixels,
                      uint32_t side) {
  if (!shape.mask || !shape.color || !width || !height) return false;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* andRow = Row(shape.mask, shape.maskPitch, y);
    const uint8_t* xorRow = Row(shape.color, shape.colorPitch, y);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t value = (MaskBit(andRow, x) ? 0xFF000000u : 0u) | (MaskBit(xorRow, x) ? 0x00FFFFFFu : 0u);
      StorePixel(pixels, y * side + x, value);
    }
  }
  return true;
}

void WriteHeader(uint8_t* buffer, uint16_t format, uint16_t side) {
  const uint16_t words[4] = {format, side, side, uint16_t(side * 4)};
  for (int i = 0; i < 4; ++i) {
    buffer[2 * i] = uint8_t(words[i]);
    buffer[2 * i + 1] = uint8_t(words[i] >> 8);
  }
}

}  // namespace

uint32_t CursorImageSide(uint32_t width, uint32_t height) {
  if (width <= 64 && height <= 64) return 64;
  if (width <= 96 && height <= 96) return 96;
  return kCursorImageMaxSide;
}

NTSTATUS ConvertCursorShape(CursorImage& image, const CursorShape& shape, int32_t rotation,
                            int32_t mirrorMode) {
  const uint32_t side = CursorImageSide(shape.width, shape.height);
  if (!image.buffer || image.bufferSize < kCursorImageBufferBytes) {
    if (image.buffer) kernel::FreePool(image.buffer, kCursorTag);
    image.buffer = nullptr;
    image.bufferSize = 0;
    void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, kCursorImageBufferBytes, kCursorTag);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    image.buffer = static_cast<uint8_t*>(block);
    image.bufferSize = kCursorImageBufferBytes;
  }

  uint8_t* pixels = image.buffer + kCursorImageHeaderBytes;
  const uint32_t pixelCount = side * side;
  const bool alpha = shape.type == kCursorColorAlpha;
  Fill(pixels, pixelCount, alpha ? 0u : kTransparent);

  const Orientation orientation = ChooseOrientation(rotation, mirrorMode);
  const int member = static_cast<int>(orientation);
  CopySource source{shape.color, shape.colorPitch, shape.colorFormat, shape.mask, shape.maskPitch,
                    shape.maskFormat, shape.width < side ? shape.width : side,
                    shape.height < side ? shape.height : side};

  // A copy routine that refuses its input leaves the image as filled; the image is still valid.
  switch (shape.type) {
    case kCursorMonochrome:
      if (orientation == Orientation::Plain) {
        ExpandMonochrome(shape, source.width, source.height, pixels, side);
      } else {
        kernel::PoolBlock scratch =
            kernel::PoolBlock::Allocate(kernel::PoolType::Paged, size_t(pixelCount) * 4, kCursorTag);
        if (scratch) {
          uint8_t* expanded = scratch.as<uint8_t>();
          Fill(expanded, pixelCount, kTransparent);
          if (ExpandMonochrome(shape, source.width, source.height, expanded, side)) {
            CopySource square{expanded, int32_t(side * 4), kCursorColorFormat, nullptr, 0, 0, side, side};
            kUnchangedFamily[member](square, pixels, side);
          }
        }
      }
      break;
    case kCursorColorMasked:
      kMaskedFamily[member](source, pixels, side);
      break;
    case kCursorColorAlpha:
    case kCursorReadyMade:
      kUnchangedFamily[member](source, pixels, side);
      break;
    default:
      break;  // an unknown type shows nothing: the transparent fill
  }

  // The header always describes what the buffer now holds, so a failed copy never leaves an old
  // header over new pixels.
  WriteHeader(image.buffer, alpha ? kCursorImageAlpha : kCursorImageAndXor, uint16_t(side));
  image.width = side;
  image.height = side;
  image.pitch = side * 4;
  image.byteLength = pixelCount * 4;
  image.kind = alpha ? kCursorKindAlpha : kCursorKindAndXor;
  image.hotspotX = shape.hotspotX;
  image.hotspotY = shape.hotspotY;
  return STATUS_SUCCESS;
}

void FreeCursorImage(CursorImage& image) {
  if (image.buffer) kernel::FreePool(image.buffer, kCursorTag);
  image = CursorImage{};
}

}  // namespace driver

// Surface layouts per payload format, and the slot size a mode needs.
#include "driver/link/surface_layout.h"

#include <algorithm>

namespace driver {
namespace {

constexpr uint32_t RoundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }
constexpr uint32_t CeilDiv(uint32_t value, uint32_t divisor) { return (value + divisor - 1) / divisor; }

// Chroma rows of a 4:2:0 plane: an odd last row of pixels still has its own chroma row.
constexpr uint64_t ChromaRows(uint32_t height) { return (uint64_t{height} + 1) / 2; }

// The three ways a JPEG can be decoded, by the sampling code, for blocks of `block` pixels whose
// planes of `planeSize` bytes begin at `address0`; `rows` is the height rounded up to the block.
SurfaceLayout JpegLayout(uint8_t sampling, uint32_t address0, uint32_t width, uint32_t rows, uint32_t planeSize,
                         uint32_t pitch, uint32_t block) {
  SurfaceLayout layout;
  layout.address[0] = address0;
  layout.formatField = kFormatJpeg;
  switch (sampling) {
    case kSamplingPacked422:
    case kSamplingPacked422Alt:
      layout.type = surface_type::kPacked422;
      layout.pitch[0] = RoundUp(2 * width, block);
      layout.end = uint64_t{address0} + uint64_t{layout.pitch[0]} * rows;
      break;
    case kSamplingSemiPlanar:
      layout.type = surface_type::kSemiPlanar420;
      layout.pitch[0] = layout.pitch[1] = pitch;
      layout.address[1] = address0 + planeSize;
      layout.end = uint64_t{layout.address[1]} + uint64_t{pitch} * (rows / 2);
      break;
    default:  // 0: full-resolution chroma
      layout.type = surface_type::kPlanar444;
      layout.pitch[0] = layout.pitch[1] = pitch;
      layout.address[1] = address0 + planeSize;
      layout.address[2] = address0 + 2 * planeSize;
      layout.end = uint64_t{layout.address[2]} + planeSize;
      break;
  }
  return layout;
}

// A luma plane followed by one interleaved chroma plane of the same pitch (formats 6 and 20).
SurfaceLayout TwoPlaneLayout(uint32_t format, uint32_t address0, uint32_t width, uint32_t height) {
  SurfaceLayout layout;
  layout.type = layout.formatField = format;
  layout.pitch[0] = layout.pitch[1] = RoundUp(width, 16);
  layout.address[0] = address0;
  layout.address[1] = address0 + layout.pitch[0] * height;
  layout.address[2] = address0;
  layout.end = uint64_t{layout.address[1]} + uint64_t{layout.pitch[1]} * ChromaRows(height);
  return layout;
}

}  // namespace

bool FrameSurface(uint32_t format, uint8_t sampling, uint32_t width, uint32_t height, uint32_t slotAddress,
                  SurfaceLayout* layout) {
  const uint32_t address0 = slotAddress + kSlotDescriptorRoom;
  switch (format) {
    case kFormatJpeg:
    case kFormatClientJpeg: {
      const uint32_t bw = CeilDiv(width, 16);
      const uint32_t bh = CeilDiv(height, 16);
      const uint32_t planeSize = bw * bh * 256;
      // A client's JPEG may use any sampling, so its surface always has three full planes.
      *layout = JpegLayout(format == kFormatClientJpeg ? 0 : sampling, address0, width, bh * 16, planeSize, bw * 16,
                           16);
      if (format == kFormatClientJpeg) layout->type = surface_type::kClientPlanar444;
      return true;
    }
    case kFormatPlanar420: {
      SurfaceLayout& l = *layout = SurfaceLayout{};
      l.type = l.formatField = format;
      l.pitch[0] = RoundUp(width, 16);
      l.pitch[1] = RoundUp(width / 2, 16);
      l.address[0] = address0;
      l.address[1] = address0 + l.pitch[0] * RoundUp(height, 16);
      l.address[2] = l.address[1] + l.pitch[1] * height / 2;
      l.end = uint64_t{l.address[2]} + uint64_t{l.pitch[1]} * ChromaRows(height);
      return true;
    }
    case kFormatSemiPlanar420:
    case kFormatGreenBlueRed420:
      *layout = TwoPlaneLayout(format, address0, width, height);
      return true;
    case kFormatRaw24: {
      SurfaceLayout& l = *layout = SurfaceLayout{};
      l.type = l.formatField = format;
      l.pitch[0] = CeilDiv(width, 32) * 96;
      l.address[0] = address0;
      l.end = uint64_t{address0} + uint64_t{l.pitch[0]} * height;
      return true;
    }
    default:
      return false;
  }
}

bool RegionSurface(uint32_t format, uint8_t sampling, uint32_t width, uint32_t height, uint32_t slotAddress,
                   SurfaceLayout* layout) {
  const uint32_t bw = CeilDiv(width, 32);
  const uint32_t bh = CeilDiv(height, 32);
  const uint32_t planeSize = (bw * bh + 1) * 1024;
  switch (format) {
    case kFormatJpeg:
      *layout = JpegLayout(sampling, slotAddress, width, bh * 32, planeSize, bw * 32, 32);
      return true;
    case kFormatPlanar420: {
      SurfaceLayout& l = *layout = SurfaceLayout{};
      l.type = l.formatField = format;
      l.address[0] = slotAddress + kSlotDescriptorRoom;
      l.pitch[0] = width;
      l.pitch[1] = width / 2;
      l.address[1] = l.address[0] + planeSize;
      l.address[2] = l.address[0] + planeSize + planeSize / 4;
      l.end = uint64_t{l.address[2]} + planeSize / 4;
      return true;
    }
    case kFormatSemiPlanar420:
      *layout = TwoPlaneLayout(format, slotAddress + kSlotDescriptorRoom, width, height);
      return true;
    default:
      return false;
  }
}

uint64_t SlotBytesNeeded(const AdapterContext& adapter, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 0;
  // JPEG is always possible, and so are the two raw 4:2:0 layouts: a slow encoder falls back to
  // them. The others only where the adapter's settings lead to them.
  uint32_t frameFormats[5] = {kFormatJpeg, kFormatPlanar420, kFormatSemiPlanar420, 0, 0};
  if (adapter.vendorVer >= 7 && adapter.transferMode == -1) frameFormats[3] = kFormatGreenBlueRed420;
  if (adapter.transferMode == 2 || adapter.idleRawRefresh != 0) frameFormats[4] = kFormatRaw24;
  uint64_t need = 0;
  SurfaceLayout layout;
  for (const uint32_t format : frameFormats) {
    if (FrameSurface(format, adapter.sampling, width, height, 0, &layout)) need = std::max(need, layout.end);
  }
  for (const uint32_t format : {kFormatJpeg, kFormatPlanar420, kFormatSemiPlanar420}) {
    if (RegionSurface(format, adapter.sampling, width, height, 0, &layout)) need = std::max(need, layout.end);
  }
  return need;
}

}  // namespace driver

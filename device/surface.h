// Surfaces in device memory: where the planes of each surface type lie, whether a surface fits the
// memory, and the conversions between a surface's bytes and RGB pictures.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/jpeg.h"
#include "device/memory.h"
#include "device/picture.h"

namespace device {

// The layouts a frame descriptor names in its type word.
namespace surface_type {
inline constexpr uint32_t kPacked422 = 0;    // Y0 Cb Y1 Cr, 2 bytes a pixel
inline constexpr uint32_t kPlanar420 = 4;    // Y, then Cb and Cr of half width and height
inline constexpr uint32_t kSemiPlanar420 = 6;  // Y, then Cb Cr pairs of half height
inline constexpr uint32_t kBgrx = 8;
inline constexpr uint32_t kBgr = 9;
inline constexpr uint32_t kPlanar444 = 11;
inline constexpr uint32_t kGreenBlueRed = 20;  // G, then (B, R) averages of 2 x 2 blocks
inline constexpr uint32_t kClientPlanar444 = 21;
}  // namespace surface_type

bool IsSurfaceType(uint32_t type);

struct Surface {
  uint32_t type = 0;
  std::array<uint32_t, 3> plane{};
  uint32_t pitch0 = 0;
  uint32_t pitch1 = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One plane's rows: `rows` rows of `rowBytes` bytes, `pitch` bytes apart.
struct PlaneExtent {
  uint64_t address = 0;
  uint64_t pitch = 0;
  uint64_t rowBytes = 0;
  uint64_t rows = 0;

  uint64_t End() const { return rows == 0 ? address : address + (rows - 1) * pitch + rowBytes; }
};

// The planes of a surface that hold bytes (a 1-pixel-high 4:2:0 surface has no chroma rows).
std::vector<PlaneExtent> SurfacePlanes(const Surface& surface);

// Bytes per pixel of plane 0: the unit of horizontal byte offsets into it.
uint32_t Plane0BytesPerPixel(uint32_t type);

enum class SurfaceProblem { None, BadDimensions, OutOfRange };
// Refuses unknown types, empty or oversized surfaces, rows longer than their pitch and planes that
// leave the memory.
SurfaceProblem CheckSurface(const Surface& surface, const DeviceMemory& memory);

// The whole surface as RGB. The surface must have passed CheckSurface.
Picture ReadSurface(const Surface& surface, const DeviceMemory& memory);

// Stores `block` with its top-left corner at pixel (x, y) of the surface, which it must fit.
// Chroma shared between pixels inside and outside the block is taken from the pixels inside.
void WriteSurface(const Surface& surface, DeviceMemory& memory, uint32_t x, uint32_t y,
                  const Picture& block);

// Whether a stream of this size and chroma scales, placed at pixel (x, y) of the surface, lands on
// whole chroma samples of the surface's own layout, so that WriteSurfacePlanes can store its planes
// as they are.
bool SurfaceTakesPlanes(const Surface& surface, uint32_t x, uint32_t y, const JpegSize& coded);

// Stores decoded planes with their top-left corner at pixel (x, y) of the surface, which they must
// fit and take (SurfaceTakesPlanes): no conversion, the samples are copied.
void WriteSurfacePlanes(const Surface& surface, DeviceMemory& memory, uint32_t x, uint32_t y,
                        const YccPlanes& planes);

// Full-range YCbCr (the JFIF equations) and back.
struct Ycc {
  uint8_t y, cb, cr;
};
Ycc RgbToYcc(uint8_t r, uint8_t g, uint8_t b);
void YccToRgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb);

}  // namespace device

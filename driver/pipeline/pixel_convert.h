// Pixel conversions from frame-buffer pixels into the payload layouts the device decodes: raw
// 24-bit, 16-to-32-bit expansion, planar and semi-planar YCbCr 4:2:0 and the green-plane layout.
// Pure functions on caller-owned buffers with explicit pitches; locking belongs to the caller.
#pragma once
#include <cstdint>

namespace driver {

// Frame-buffer pixels: 32 bits are bytes B, G, R, X in memory order; 16 bits are RGB 5:6:5 in a
// little-endian word. Every converter covers every source pixel: where a 2 x 2 chroma block runs
// over an odd right or bottom edge it is computed from the pixels that exist, so a region whose
// size is odd or not a multiple of 16 leaves nothing of the destination stale.

// Rows of a 4:2:0 layout's chroma plane for `height` luma rows (a last odd row gets its own).
constexpr uint32_t ChromaRows(uint32_t height) { return (height + 1) / 2; }

// Copies B, G, R of each 32-bit pixel, dropping X.
void Convert32To24(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                   uint8_t* destination, uint32_t destinationPitch);

// Expands RGB 5:6:5 to B, G, R, X bytes: each channel's bits move to the top of its byte, the low
// bits and X stay 0.
void Convert16To32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                   uint8_t* destination, uint32_t destinationPitch);

// Expands RGB 1:5:5:5 (the top bit unused) to B, G, R, X bytes: each 5-bit channel moves to the
// top of its byte, the low three bits and X stay 0.
void Convert1555To32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                     uint8_t* destination, uint32_t destinationPitch);

// Widens B, G, R pixels to B, G, R, X with X 0.
void Convert24To32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                   uint8_t* destination, uint32_t destinationPitch);

// Copies width x 4 bytes of each row.
void Copy32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height, uint8_t* destination,
            uint32_t destinationPitch);

// Format 6: a luma plane and one plane of interleaved Cb, Cr pairs (one pair per 2 x 2 block), both
// with `pitch`, ChromaRows(height) chroma rows. Luma Y = (76 R + 150 G + 29 B + 128) >> 8; chroma
// from the block's sums with the 17-bit fixed-point weights of this layout. A chroma row gets as
// many pairs as `pitch` has room for (all of them whenever pitch >= width rounded up to even).
void Convert32ToSemiPlanar420(const uint8_t* source, uint32_t sourcePitch, uint32_t width,
                              uint32_t height, uint8_t* lumaPlane, uint8_t* chromaPlane,
                              uint32_t pitch);

// Format 4 (and blank frames built from 24-bit pixels): three planes Y, Cb, Cr with the full-range
// JFIF equations; Cb and Cr from the rounded average of each 2 x 2 block. `bytesPerPixel` is 3 (B,
// G, R) or 4 (B, G, R, X).
struct PlanarPlanes {
  uint8_t* luma = nullptr;
  uint32_t lumaPitch = 0;
  uint8_t* cb = nullptr;
  uint8_t* cr = nullptr;
  uint32_t chromaPitch = 0;
};
void ConvertToPlanar420(const uint8_t* source, uint32_t sourcePitch, uint32_t bytesPerPixel,
                        uint32_t width, uint32_t height, const PlanarPlanes& planes);

// Format 20: the G byte of every pixel, then per 2 x 2 block the pair (average B, average R), both
// planes with `pitch`, ChromaRows(height) rows in the second.
void Convert32ToGreenPlane420(const uint8_t* source, uint32_t sourcePitch, uint32_t width,
                              uint32_t height, uint8_t* greenPlane, uint8_t* blueRedPlane,
                              uint32_t pitch);

}  // namespace driver

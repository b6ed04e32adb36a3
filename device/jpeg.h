// JPEG streams as the device decodes them (libjpeg-turbo, any sampling factors): the size from the
// frame header, and the picture.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/picture.h"

namespace device {

struct JpegSize {
  uint32_t width = 0;
  uint32_t height = 0;
  // Luma samples per chroma sample across and down (1 or 2) for a plain YCbCr stream whose chroma
  // components are sampled alike; 0 for any other stream, which only decodes to RGB.
  uint32_t chromaScaleX = 0;
  uint32_t chromaScaleY = 0;
};

// A stream as it codes the picture: full-size luma and two chroma planes of 1/chromaScaleX by
// 1/chromaScaleY, each row `pitch` bytes apart (rows and pitches carry the coder's padding).
struct YccPlanes {
  JpegSize size;
  uint32_t chromaWidth = 0;   // chroma samples a row that belong to the picture
  uint32_t chromaHeight = 0;  // chroma rows that belong to the picture
  std::array<size_t, 3> pitch{};
  std::array<std::vector<uint8_t>, 3> plane;  // Y, Cb, Cr

  const uint8_t* Row(size_t component, size_t row) const {
    return plane[component].data() + row * pitch[component];
  }
};

// The size the stream's frame header gives; nullopt when the header does not parse.
std::optional<JpegSize> ReadJpegSize(std::span<const uint8_t> stream);

// Both decoders take the header that ReadJpegSize read from the same stream; the caller has
// checked its size against what the picture may be.

// The whole picture; nullopt for a stream that fails or is damaged (libjpeg would only warn and
// fill the rest with grey).
std::optional<Picture> DecodeJpeg(std::span<const uint8_t> stream, const JpegSize& header);

// The planes of a stream whose header reports chroma scales, without turning them into RGB;
// nullopt for any other stream, or one that fails or is damaged.
std::optional<YccPlanes> DecodeJpegPlanes(std::span<const uint8_t> stream, const JpegSize& header);

}  // namespace device

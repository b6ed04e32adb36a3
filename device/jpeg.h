// JPEG streams as the device decodes them (libjpeg-turbo, any sampling factors): the size from the
// frame header, and the picture.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "device/picture.h"

namespace device {

struct JpegSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The size the stream's frame header gives; nullopt when the header does not parse.
std::optional<JpegSize> ReadJpegSize(std::span<const uint8_t> stream);

// The whole picture; nullopt for a stream that fails or is damaged (libjpeg would only warn and
// fill the rest with grey), or one larger than `maxWidth` x `maxHeight`.
std::optional<Picture> DecodeJpeg(std::span<const uint8_t> stream, uint32_t maxWidth,
                                  uint32_t maxHeight);

}  // namespace device

// The reference side of the JPEG ratios: plain libjpeg-turbo doing the encoder's job on the same
// pixels, with the stream form the driver writes (4:2:0, a restart marker after every MCU,
// standard Huffman tables) and nothing of the driver around it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nivra::bench {

// Encodes `width` x `height` B, G, R, X pixels, rows `pitch` bytes apart, into `out` (which must be
// large enough); returns the stream's length.
size_t ReferenceJpegEncode(const uint8_t* bgrx, size_t pitch, uint32_t width, uint32_t height, int quality,
                           std::vector<uint8_t>& out);

}  // namespace nivra::bench

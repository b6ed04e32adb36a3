// Baseline JPEG streams for the device's decoder, written by libjpeg-turbo straight into the room
// the caller offers: JFIF 1.02, our banner comment, the Annex K tables scaled by quality, restart
// markers after every MCU. A stream that does not fit fails; nothing is written past the room.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/status.h"

namespace driver {

inline constexpr char kJpegBanner[] = "Nivra6USB";

struct JpegRequest {
  uint32_t width = 0;     // at least 8
  uint32_t height = 0;    // at least 8
  uint32_t channels = 0;  // 3: B, G, R; 4: B, G, R, X (X ignored)
  const uint8_t* source = nullptr;
  uint32_t sourcePitch = 0;
  uint32_t quality = 0;   // 1 to 100; values outside are taken as the nearest end
  uint32_t sampling = 0;  // 0 4:4:4, 1 and 2 4:2:2, 3 4:2:0
  uint8_t* destination = nullptr;
  size_t capacity = 0;
};

// Writes the stream and stores its length. STATUS_INVALID_PARAMETER for a size below 8 x 8, a
// channel count other than 3 or 4, an unknown sampling code or a missing buffer;
// STATUS_BUFFER_TOO_SMALL when the stream does not fit the capacity; STATUS_UNSUCCESSFUL when the
// library fails otherwise. On failure `*length` is 0.
NTSTATUS WriteJpeg(const JpegRequest& request, size_t* length);

// Quantisation scale of a quality: 5000 / q below 50, 200 - 2 q from 50 on.
uint32_t JpegQualityScale(uint32_t quality);

// The example tables of T.81 Annex K.1 in natural (row by row) order.
extern const uint8_t kJpegLuminanceBase[64];
extern const uint8_t kJpegChrominanceBase[64];

}  // namespace driver

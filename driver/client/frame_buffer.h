// Registering a frame buffer with a head: the buffer the head's output reads from, checked
// against the geometry the last mode setting left in the head, and its release.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// A buffer offered for a head, as the display side describes it. `bytes` is the buffer's size
// when the driver owns it (the shadow buffer, a surface): 0 for a display driver's own buffer,
// whose size only its owner knows.
struct FrameBufferOffer {
  uint8_t* buffer = nullptr;
  uint32_t pitch = 0;  // bytes per row
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t bitsPerPixel = 0;
  uint64_t bytes = 0;
};

// True when the offer can carry the head's frame: a buffer, the head's depth, at least its width
// and height, a pitch that holds a row, and (when known) a size that holds every row the encoder
// reads.
bool FrameBufferFits(const HeadContext& head, const FrameBufferOffer& offer);

// Registers the offer as the head's frame buffer and starts the head's output. A pitch larger
// than the frame's row is kept and used. False, changing nothing, for an offer that does not fit
// or a head that was never created; otherwise StartHeadThreads' result. Takes the head's
// registration mutex. Passive level.
bool AttachFrameBuffer(HeadContext& head, const FrameBufferOffer& offer);

// Stops the head's output; its buffer is no longer read once this returns. Takes the head's
// registration mutex. Passive level.
bool DetachFrameBuffer(HeadContext& head);

}  // namespace driver

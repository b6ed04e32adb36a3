// Frame-buffer registration: the geometry check that keeps the encoder inside the buffer, and
// the start and stop of the head's output around it.
#include "driver/client/frame_buffer.h"

#include "driver/pipeline/update_thread.h"

namespace driver {

bool FrameBufferFits(const HeadContext& head, const FrameBufferOffer& offer) {
  if (offer.buffer == nullptr || head.frameWidth == 0 || head.frameHeight == 0) return false;
  if (offer.bitsPerPixel != head.bitsPerPixel) return false;
  if (offer.width < head.frameWidth || offer.height < head.frameHeight) return false;
  if (offer.pitch < head.framePitch) return false;
  if (offer.bytes != 0 && uint64_t{offer.pitch} * head.frameHeight > offer.bytes) return false;
  return true;
}

bool AttachFrameBuffer(HeadContext& head, const FrameBufferOffer& offer) {
  if (head.adapter == nullptr || head.initialized == 0) return false;
  kernel::MutexGuard guard(head.registrationMutex);
  if (!FrameBufferFits(head, offer)) return false;
  // A running output reads the pitch with every rectangle: a new pitch is only taken while
  // nothing reads it.
  if (offer.pitch != head.framePitch) {
    (void)StopHeadThreads(head);
    head.framePitch = offer.pitch;
  }
  return StartHeadThreads(head, offer.buffer);
}

bool DetachFrameBuffer(HeadContext& head) {
  kernel::MutexGuard guard(head.registrationMutex);
  return StopHeadThreads(head);
}

}  // namespace driver

// The region encoder: one rectangle of a head's frame buffer into one device payload in the
// head's transfer buffer, with header space in front for the command stream. One entry for
// unrotated heads and one for rotated heads.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"

namespace driver {

// Encoder flags.
inline constexpr uint32_t kEncodeWholeFrame = 1;   // the output is a whole frame
inline constexpr uint32_t kEncodeAccumulated = 2;  // a partial update that joins accumulatedRect

// JPEG payloads are followed by this many zero bytes; the device's decoder reads ahead.
inline constexpr uint32_t kJpegTrailerBytes = 1024;

struct EncodeRequest {
  uint32_t writeOffset = 0;  // where the output starts in the head's transfer buffer
  uint32_t room = 0;         // bytes offered from there (never taken beyond the buffer's end)
  DirtyRect rect;            // frame coordinates
  uint32_t format = 0;       // kFormatPlanar420, ...SemiPlanar420, ...Raw24, ...Jpeg, ...GreenBlueRed420
  uint32_t quality = 0;      // JPEG quality 1 to 100
  uint32_t flags = 0;        // kEncodeWholeFrame, kEncodeAccumulated
  bool timing = false;       // time whole-frame JPEG encodes into encodeTimeTotal / encodeTimeCount
};

struct EncodeResult {
  uint32_t length = 0;     // bytes of the output, header space included
  uint32_t format = 0;     // the format produced: a 16-bit frame buffer always gives JPEG unrotated
  DirtyRect rect;          // the area the output covers: adjusted for raw stripes, device coordinates when rotated
  RawGeometry placement;   // a partial raw update's placement; zeros otherwise
};

// Raw stripe adjustment of a partial raw update on a W x H frame (device coordinates): the left
// edge moves down to a multiple of 48 and the height up to a multiple of 3, without leaving the
// frame. STATUS_INVALID_PARAMETER when no stripe of a multiple of 3 rows inside the frame covers
// the rectangle (a frame whose height is not a multiple of 3, updated over nearly all its rows):
// the caller then sends the whole frame instead.
NTSTATUS AdjustRawStripe(const DirtyRect& rect, uint32_t frameWidth, uint32_t frameHeight, DirtyRect* adjusted,
                         RawGeometry* placement);

// Both entries run at passive level on the head's update thread, read the frame buffer only
// between LockFrameBuffer and UnlockFrameBuffer, and write only inside the room offered.
// Results: STATUS_SUCCESS; STATUS_INSUFFICIENT_RESOURCES when the JPEG library fails or the stream
// does not fit; STATUS_BUFFER_TOO_SMALL when another payload, or the staging copy, does not fit;
// STATUS_UNSUCCESSFUL for a pixel depth other than 16 and 32; STATUS_INVALID_PARAMETER for an
// unlisted format, an empty rectangle or one outside the frame, or (rotated entry) a rotation
// other than 1 to 3; STATUS_INVALID_DEVICE_STATE when the head has no frame buffer or output
// buffers, or the frame buffer could not be locked (nothing is read then).
NTSTATUS EncodeRegion(HeadContext& head, const EncodeRequest& request, EncodeResult* result);
NTSTATUS EncodeRotatedRegion(HeadContext& head, const EncodeRequest& request, EncodeResult* result);

}  // namespace driver

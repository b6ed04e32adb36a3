// The bulk command stream's builders: each writes the 32-byte bulk header (and, for memory
// writes, the 48-byte frame descriptor) in place in front of a payload in an output's transfer
// buffer, takes device memory for it and sends it on bulk OUT endpoint 0x02.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"
#include "kernel/sync.h"

namespace driver {

inline constexpr uint32_t kBulkHeaderSize = 32;
inline constexpr uint32_t kFrameDescriptorSize = 48;
inline constexpr uint32_t kCommandHeaderSize = kBulkHeaderSize + kFrameDescriptorSize;  // 80

// Bulk header operations.
inline constexpr uint32_t kOpMemoryWrite = 0;
inline constexpr uint32_t kOpPlaneRectangle = 7;      // formats 6 and 9
inline constexpr uint32_t kOpPlaneRectangleG20 = 8;   // format 20

// Frame descriptor commands beyond the job kinds 1 to 4 (which are sent as their own number).
inline constexpr uint32_t kDescriptorRectangleUpdate = 7;

// Surface types of frame descriptors and of the current surface.
namespace surface_type {
inline constexpr uint32_t kPacked422 = 0;
inline constexpr uint32_t kPlanar420 = 4;
inline constexpr uint32_t kSemiPlanar420 = 6;
inline constexpr uint32_t kPacked32 = 8;
inline constexpr uint32_t kPacked24 = 9;
inline constexpr uint32_t kPlanar444 = 11;
inline constexpr uint32_t kGreenBlueRed420 = 20;
inline constexpr uint32_t kClientPlanar444 = 21;
}  // namespace surface_type

// Command flags byte (descriptor offset 47): the first commands after a stream reset.
inline constexpr uint8_t kCommandFlagAfterReset = 0x80;

// JPEG sampling codes ("ZynSample") that change the surface a JPEG is decoded into; the encoder
// samples 1 and 2 alike (4:2:2), so the device decodes both into the packed surface.
inline constexpr uint8_t kSamplingPacked422 = 1;
inline constexpr uint8_t kSamplingPacked422Alt = 2;
inline constexpr uint8_t kSamplingSemiPlanar = 3;

// The JPEG payload is followed by this many zero bytes in the buffer; a direct frame send
// covers them.
inline constexpr uint32_t kJpegTrailer = 1024;

// One command to build: the output, its block in the transfer buffer (header space first) and
// the pass's command flags.
struct CommandTarget {
  HeadContext* head = nullptr;
  uint8_t* block = nullptr;
  uint32_t length = 0;  // L: the whole block, header included
  bool nonPaged = false;
  uint8_t flags = 0;
};

// The builders. Each returns STATUS_SUCCESS once the device has taken the whole command, and
// then records what the command changed (current surface, slots, ring block). A failed transfer
// adds the builder's ErrorCode bit and returns STATUS_UNSUCCESSFUL; no free slot gives
// STATUS_UNSUCCESSFUL; a ring that would overwrite unacknowledged data gives
// STATUS_INSUFFICIENT_RESOURCES; a block too short for its headers, or a raw payload larger than
// its slot, gives STATUS_INVALID_PARAMETER. All run at passive level, with the bulk stream mutex
// held by the caller so that the memory map has one user at a time.

// Job kinds 1 and 2: a region of the output as its own surface, formats 13, 4 and 6.
NTSTATUS SendRegionFrame(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect, uint32_t format)
    REQUIRES(adapter.bulkStreamMutex);

// Job kinds 3 and 4: a whole frame of width x height, formats 13, 21, 4, 6, 20 and 9.
NTSTATUS SendFrame(AdapterContext& adapter, const CommandTarget& target, uint32_t width, uint32_t height, uint32_t format)
    REQUIRES(adapter.bulkStreamMutex);

// Job kind 7 in format 13: a JPEG decoded into a rectangle of the current surface.
// STATUS_INVALID_PARAMETER, nothing sent, when right < left or bottom < top.
NTSTATUS SendRectangleUpdate(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect)
    REQUIRES(adapter.bulkStreamMutex);

// Job kind 7 in formats 6, 20 and 9: raw rows written straight into the current surface.
// Format 9 places them by the producer's `placement`. Same rectangle check as above.
NTSTATUS SendRectangleWrite(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect,
                            uint32_t format, const RawGeometry& placement) REQUIRES(adapter.bulkStreamMutex);

// The builder the job's kind and format call for. A kind the output does not accept fails with
// STATUS_UNSUCCESSFUL; a format the kind has no builder for fails with STATUS_NOT_SUPPORTED
// (nothing sent), so that the output is refreshed whole instead of losing the update.
NTSTATUS SendJob(AdapterContext& adapter, const CommandTarget& target, const TransferJob& job)
    REQUIRES(adapter.bulkStreamMutex);

}  // namespace driver

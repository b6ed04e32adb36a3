// The head's staging buffer (pixels in conversion) and transfer buffer (encoded outputs waiting
// for the send thread), both sized from the head's largest mode.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

struct OutputBufferSizes {
  uint32_t stagingSize = 0;
  uint32_t transferSize = 0;
};

// Sizes for a largest mode of maxWidth x maxHeight: the staging buffer holds that mode at 4 bytes
// per pixel with the width rounded up to 32; the transfer buffer two outputs of that size (three
// when `enlarged`, for raw frames) plus 1 MiB. False when a size would be 0 or would not fit in
// 32 bits.
bool ComputeOutputBufferSizes(uint32_t maxWidth, uint32_t maxHeight, bool enlarged, OutputBufferSizes* sizes);

// Allocates both buffers for the head's maxWidth x maxHeight, freeing any it had, and resets the
// job slot (jobReadyEvent clear, jobDoneEvent signalled, offsets 0). On failure the head holds
// neither buffer and, when an allocation failed, the adapter's lastError is
// kErrorOutputBufferAllocation. Passive level; the head's threads must not run.
bool AllocateOutputBuffers(HeadContext& head);

// An empty job slot that is free for the first producer: no job, offsets 0, jobReadyEvent clear,
// jobDoneEvent signalled. Passive level; the head's threads must not run.
void ResetJobSlot(HeadContext& head);

// Frees both buffers and clears their fields. Passive level; the head's threads must not run.
void FreeOutputBuffers(HeadContext& head);

}  // namespace driver

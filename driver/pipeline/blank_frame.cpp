// Blank frames per transfer mode: JPEG (format 13), semi-planar YCbCr 4:2:0 (format 6) or raw
// 24-bit (format 9), each behind the header space the command stream fills in.
#include "driver/pipeline/blank_frame.h"

#include <cstring>

#include "driver/pipeline/jpeg_writer.h"
#include "driver/pipeline/pixel_convert.h"
#include "kernel/clock.h"
#include "kernel/debug.h"

namespace driver {
namespace {

constexpr uint64_t kJpegPadding = 1024;  // zero bytes the decoder needs behind the stream
constexpr uint64_t kJpegRounding = 1024;
constexpr kernel::Duration kShowTime = kernel::Duration::Milliseconds(100);

uint64_t RoundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Where the frame goes: at writeOffset when the rest of the buffer is large enough, otherwise at
// the start, in front of the output that may still be in flight.
struct Placement {
  uint32_t offset = 0;
  uint64_t room = 0;
};

Placement ChoosePlacement(HeadContext& head, uint64_t wanted) EXCLUDES(head.jobLock) {
  kernel::SpinLockGuard guard(head.jobLock);
  const uint64_t room = head.writeOffset <= head.transferSize ? head.transferSize - head.writeOffset : 0;
  if (room >= wanted) return {head.writeOffset, room};
  return {0, head.lastJobOffset};
}

// Waits until the send thread has handled the last hand-over and claims the slot; false when
// the head is being stopped.
bool ClaimJobSlot(HeadContext& head) {
  if (kernel::WaitForAnyObject({&head.stopEvent, &head.jobDoneEvent}) != STATUS_WAIT_1) return false;
  head.jobDoneEvent.Reset();
  return true;
}

struct BuiltFrame {
  bool built = false;  // false: nothing to publish (no room or no blank frame in this mode)
  uint32_t length = 0;
  uint32_t format = 0;
};

NTSTATUS BuildJpeg(HeadContext& head, uint32_t width, uint32_t height, uint8_t* destination, uint64_t room,
                   BuiltFrame* frame) {
  // The stream, its padding and the rounding up to 1 KiB must all stay inside the room; a
  // capacity of room - 1104 alone would let the rounding reach up to 1023 bytes past it.
  const uint64_t overhead = kHeaderSpace + kJpegPadding + kJpegRounding - 1;
  if (room <= overhead) return STATUS_UNSUCCESSFUL;
  std::memset(head.stagingBuffer, 0, uint64_t{width} * height * 3);
  JpegRequest request;
  request.width = width;
  request.height = height;
  request.channels = 3;
  request.source = head.stagingBuffer;
  request.sourcePitch = width * 3;
  request.quality = head.quality;
  request.sampling = head.adapter->sampling;
  request.destination = destination + kHeaderSpace;
  request.capacity = room - overhead;
  size_t jpegLength = 0;
  const NTSTATUS status = WriteJpeg(request, &jpegLength);
  if (!NT_SUCCESS(status) || jpegLength == 0) {
    kernel::Trace("pipeline", kernel::TraceLevel::Error, "head %u: blank JPEG %ux%u failed: %s",
                  unsigned{head.headIndex}, width, height, StatusName(status));
    return STATUS_UNSUCCESSFUL;
  }
  const uint64_t length = RoundUp(kHeaderSpace + jpegLength + kJpegPadding, kJpegRounding);
  // Everything behind the stream up to the length is sent; none of it may be stale.
  std::memset(destination + kHeaderSpace + jpegLength, 0, length - kHeaderSpace - jpegLength);
  *frame = {true, static_cast<uint32_t>(length), kFormatJpeg};
  return STATUS_SUCCESS;
}

void BuildSemiPlanar(HeadContext& head, uint32_t width, uint32_t height, uint8_t* destination, uint64_t room,
                     BuiltFrame* frame) {
  const uint64_t pitch = RoundUp(width, 16);
  const uint64_t lumaBytes = pitch * height;
  const uint64_t chromaBytes = pitch * ChromaRows(height);
  const uint64_t length = kHeaderSpace + lumaBytes + chromaBytes;
  if (room < length) return;
  uint8_t* luma = destination + kHeaderSpace;
  uint8_t* chroma = luma + lumaBytes;
  // The padding columns up to the pitch are black too.
  std::memset(luma, 0, lumaBytes);
  std::memset(chroma, 128, chromaBytes);
  std::memset(head.stagingBuffer, 0, uint64_t{width} * height * 4);
  Convert32ToSemiPlanar420(head.stagingBuffer, width * 4, width, height, luma, chroma, static_cast<uint32_t>(pitch));
  *frame = {true, static_cast<uint32_t>(length), kFormatSemiPlanar420};
}

void BuildRaw(uint32_t width, uint32_t height, uint8_t* destination, uint64_t room, BuiltFrame* frame) {
  const uint64_t pixels = uint64_t{width} * height * 3;
  const uint64_t length = kHeaderSpace + pixels;
  if (room < length) return;
  std::memset(destination + kHeaderSpace, 0, pixels);
  *frame = {true, static_cast<uint32_t>(length), kFormatRaw24};
}

}  // namespace

NTSTATUS SendBlankFrame(HeadContext& head, uint32_t repeat) {
  if (head.adapter == nullptr) return STATUS_UNSUCCESSFUL;
  const AdapterContext& adapter = *head.adapter;
  const uint32_t width = head.modeWidth;
  const uint32_t height = head.modeHeight;
  const int8_t mode = adapter.transferMode;
  if (mode != 0 && mode != 1 && mode != 2) return STATUS_SUCCESS;  // no blank frame in this mode

  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t stagingNeeded = mode == 2 ? 0 : pixels * (mode == 1 ? 4 : 3);
  if (pixels == 0 || head.transferBuffer == nullptr || head.stagingBuffer == nullptr ||
      stagingNeeded > head.stagingSize || pixels * 3 + kHeaderSpace > head.transferSize) {
    // The buffers were sized for a smaller largest mode (or never allocated).
    kernel::Trace("pipeline", kernel::TraceLevel::Error, "head %u: no output buffers for a %ux%u blank frame",
                  unsigned{head.headIndex}, width, height);
    return STATUS_UNSUCCESSFUL;
  }

  const Placement place = ChoosePlacement(head, mode == 2 ? pixels * 3 + 1024 : pixels * 2);
  uint8_t* destination = head.transferBuffer + place.offset;
  BuiltFrame frame;
  switch (mode) {
    case 0: {
      const NTSTATUS status = BuildJpeg(head, width, height, destination, place.room, &frame);
      if (!NT_SUCCESS(status)) return status;
      break;
    }
    case 1:
      BuildSemiPlanar(head, width, height, destination, place.room, &frame);
      break;
    default:
      BuildRaw(width, height, destination, place.room, &frame);
      break;
  }
  if (!frame.built) {
    kernel::Trace("pipeline", kernel::TraceLevel::Warning, "head %u: no room for a blank frame (%llu bytes free)",
                  unsigned{head.headIndex}, static_cast<unsigned long long>(place.room));
    return STATUS_SUCCESS;
  }

  if (!ClaimJobSlot(head)) return STATUS_SUCCESS;
  {
    kernel::SpinLockGuard guard(head.jobLock);
    head.lastJobOffset = place.offset;
    const uint64_t end = uint64_t{place.offset} + frame.length;
    head.writeOffset = end < head.transferSize ? static_cast<uint32_t>(end) : head.transferSize;
    head.job = {};
    head.job.jobKind = WholeFrameJobKind(head.headIndex);
    head.job.jobRect = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    head.job.jobOffset = place.offset;
    head.job.jobLength = frame.length;
    head.job.jobFormat = frame.format;
  }
  head.jobReadyEvent.Set();

  // The same job again, each time the send thread is done with the last hand-over.
  for (uint32_t sent = 1; sent < repeat; ++sent) {
    if (!ClaimJobSlot(head)) return STATUS_SUCCESS;
    head.jobReadyEvent.Set();
  }
  kernel::StallExecution(kShowTime);
  return STATUS_SUCCESS;
}

}  // namespace driver

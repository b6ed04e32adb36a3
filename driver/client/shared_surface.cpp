// The shared surfaces of driver model 3: building a head's offered modes and pixel buffer before
// its surface interface is published, and the requests that set a mode, present pixels into the
// buffer and hand a client-encoded frame to the send thread.
#include "driver/client/shared_surface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "driver/client/device_interfaces.h"
#include "driver/client/edid_cache.h"
#include "driver/client/frame_buffer.h"
#include "driver/client/framebuffer_lock.h"
#include "driver/client/mode_list.h"
#include "driver/client/mode_setting.h"
#include "driver/link/send_thread.h"
#include "driver/pipeline/pixel_convert.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/irp.h"
#include "usb/wire.h"

namespace driver {
namespace {

// Every mode set through a surface asks for 32 bits per pixel, and a present that copies pixels is
// refused unless the head runs at this depth.
constexpr uint32_t kSurfaceDepth = 32;
// Upper end of the quality range 1 to 100 that SurfaceSetQualityRequest accepts.
constexpr uint32_t kMaxQuality = 100;

// The pointer is nulled and the count zeroed, so a later reader under modeLock sees an empty list
// rather than freed memory.
void FreeModeEntries(SurfaceRecord& surface) REQUIRES(surface.modeLock) {
  if (surface.modeEntries != nullptr) kernel::FreePool(surface.modeEntries, kTagSurface);
  surface.modeEntries = nullptr;
  surface.modeEntryCount = 0;
}

// The usable modes of the list as surface modes, in list order, in a new "REND" block; the bytes
// the largest of them and the monitor need. STATUS_INVALID_PARAMETER when none is usable.
NTSTATUS CollectModes(HeadContext& head, SurfaceMode** entries, uint32_t* count, uint64_t* neededBytes)
    EXCLUDES(head.edidMutex) {
  // edidMutex is held across both passes, so the table cannot change between counting and filling,
  // and the fill pass writes exactly `usable` entries.
  kernel::MutexGuard guard(head.edidMutex);
  const uint32_t listed = head.modeTable != nullptr ? head.modeCount : 0;
  uint32_t usable = 0;
  for (uint32_t i = 0; i < listed; ++i) usable += IsUsable(head, head.modeTable[i]) ? 1 : 0;
  if (usable == 0) return STATUS_INVALID_PARAMETER;
  auto* block = static_cast<SurfaceMode*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, size_t(usable) * sizeof(SurfaceMode), kTagSurface));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The size starts at the monitor's largest area. For example, a monitor limit of 1920x1200 gives
  // 9,216,000 bytes, and a listed 2560x1440 mode later raises it to 14,745,600.
  uint64_t largest = uint64_t{head.monitorMaxWidth} * head.monitorMaxHeight * 4;
  uint32_t at = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    const ModeRecord& mode = head.modeTable[i];
    if (!IsUsable(head, mode)) continue;
    block[at++] = {uint16_t(mode.timingIndex), mode.width, mode.height, mode.refresh};
    // Every offered mode must fit the buffer, whatever the monitor limits say.
    largest = std::max(largest, uint64_t{mode.width} * mode.height * 4);
  }
  *entries = block;
  *count = usable;
  *neededBytes = largest;
  return STATUS_SUCCESS;
}

// Replaces the pixel buffer by one of `bytes`. The output reading the old one is stopped first and
// the frame-buffer lock held across the exchange. A failed allocation keeps the old buffer.
NTSTATUS ReplacePixelBuffer(HeadContext& head, SurfaceRecord& surface, uint64_t bytes) {
  // The size is stored as 32 bits, so zero or anything above UINT32_MAX is refused. Allocating and
  // zeroing happen before any lock is taken, so a failure leaves the old buffer and its output
  // running.
  if (bytes == 0 || bytes > UINT32_MAX) return STATUS_INSUFFICIENT_RESOURCES;
  auto* fresh = static_cast<uint8_t*>(kernel::AllocatePool(kernel::PoolType::Paged, size_t(bytes), kTagSurface));
  if (fresh == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(fresh, 0, size_t(bytes));
  // The order matters: first the registration mutex, then the output is stopped so nothing reads
  // the old buffer, and only then is the pointer swapped under pixelLock.
  kernel::MutexGuard registration(head.registrationMutex);
  (void)DetachFrameBuffer(head);
  uint8_t* old = nullptr;
  {
    kernel::MutexGuard pixels(surface.pixelLock);
    old = surface.pixelBuffer;
    surface.pixelBuffer = fresh;
    surface.pixelBufferSize = uint32_t(bytes);
    // The stopped output still names the old buffer; nothing may find it there once it is freed.
    std::atomic_ref<uint8_t*>(head.frameBuffer).store(nullptr);
  }
  // The old buffer is freed outside pixelLock, once neither the surface nor the head points to it.
  if (old != nullptr) kernel::FreePool(old, kTagSurface);
  return STATUS_SUCCESS;
}

// The destination rows are packed at frameWidth * 4 bytes. Formats other than the three named ones
// are copied as 32-bit pixels; SurfacePresentRequest lets through only formats with a known byte
// size.
NTSTATUS CopyRectangle(HeadContext& head, SurfaceRecord& surface, const DirtyRect& rect, const uint8_t* source,
                       uint32_t sourcePitch, uint32_t format) {
  void (*convert)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t) = nullptr;
  switch (format) {
    case kPresent1555: convert = &Convert1555To32; break;
    case kPresent565: convert = &Convert16To32; break;
    case kPresent24: convert = &Convert24To32; break;
    default: convert = &Copy32; break;
  }
  const uint32_t width = uint32_t(rect.right - rect.left), height = uint32_t(rect.bottom - rect.top);
  const uint64_t pitch = uint64_t{head.frameWidth} * 4;
  // The bounds check and the copy both happen under the frame-buffer lock. When the lock cannot be
  // taken, nothing is copied and the caller gets STATUS_INVALID_DEVICE_STATE.
  if (!LockFrameBuffer(head)) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = STATUS_SUCCESS;
  // The last row of the rectangle starts at (bottom - 1) * pitch and ends at right * 4 bytes,
  // because bottom and right are exclusive. For an 800x600 frame and the full rectangle, the pitch
  // is 3200 and the reach is 599 * 3200 + 3200 = 1,920,000 bytes, exactly 800 * 600 * 4.
  const uint64_t reach = (uint64_t(rect.bottom) - 1) * pitch + uint64_t(rect.right) * 4;
  if (surface.pixelBuffer == nullptr || reach > surface.pixelBufferSize) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    convert(source, sourcePitch, width, height, surface.pixelBuffer + size_t(rect.top) * pitch + size_t(rect.left) * 4,
            uint32_t(pitch));
  }
  UnlockFrameBuffer(head);
  return status;
}

// A frame the client encoded itself, sent as a whole-frame command of format 21. Only whole frames
// are taken: the device replaces the output's picture with it.
NTSTATUS PresentClientFrame(HeadContext& head, const DirtyRect& rect, const uint8_t* data, uint32_t length)
    REQUIRES(head.registrationMutex) {
  const DirtyRect whole{0, 0, int32_t(head.frameWidth), int32_t(head.frameHeight)};
  // Only the exact whole-frame rectangle is taken. A frame width of zero means the head has no
  // mode, so that case is refused as well.
  if (length == 0 || head.frameWidth == 0 || rect != whole) return STATUS_INVALID_PARAMETER;
  // The slot holds kHeaderSpace bytes ahead of the client data, and the job length counts both.
  const uint64_t total = uint64_t{length} + kHeaderSpace;
  if (head.transferBuffer == nullptr || total > head.transferSize) return STATUS_INVALID_PARAMETER;

  // One producer at a time: the update thread places and publishes under the same mutex.
  if (!head.producerMutex.TryAcquire(kClientJobWait)) return STATUS_TIMEOUT;
  // The slot first: once the send thread is done with the last output the whole buffer is free.
  if (ClaimJobSlot(head, nullptr, kClientJobWait) != STATUS_SUCCESS) {
    // The producer mutex is released here because no job will be published to release it later.
    head.producerMutex.Release();
    return STATUS_TIMEOUT;
  }
  uint32_t offset = 0;
  {
    kernel::SpinLockGuard guard(head.jobLock);
    // The guard on writeOffset keeps the subtraction from wrapping. When the rest of the buffer is
    // too short, the job starts again at offset 0. For example, with a size of 1,000,000, a write
    // offset of 900,000 and a total of 200,000, the room is 100,000, so the offset becomes 0 and
    // writeOffset becomes 200,000. Offset 0 always fits because total was checked against
    // transferSize above.
    const uint64_t room = head.writeOffset <= head.transferSize ? head.transferSize - head.writeOffset : 0;
    offset = room >= total ? head.writeOffset : 0;
    head.lastJobOffset = offset;
    head.writeOffset = offset + uint32_t(total);
  }
  // The client bytes go after the header space of the chosen slot.
  std::memcpy(head.transferBuffer + offset + kHeaderSpace, data, length);
  TransferJob job;
  job.jobKind = WholeFrameJobKind(head.headIndex);
  job.jobFormat = kFormatClientJpeg;
  job.jobRect = rect;
  job.jobOffset = offset;
  job.jobLength = uint32_t(total);
  PublishJob(head, job);
  // The mutex is released only after publishing, so the update thread cannot place a job between
  // this placement and its publication.
  head.producerMutex.Release();
  return STATUS_SUCCESS;
}

// Bytes per source pixel of a present format; 0 marks a format that SurfacePresentRequest refuses.
uint32_t PresentBytesPerPixel(uint32_t format) {
  switch (format) {
    case kPresent1555:
    case kPresent565: return 2;
    case kPresent24: return 3;
    case kPresent32: return 4;
    default: return 0;
  }
}

}  // namespace

// Each present head without a record gets a zero-initialised SurfaceRecord built in nonpaged pool.
// Heads that already have one are skipped, so a repeated call is harmless. On an allocation
// failure the records made so far stay in place.
NTSTATUS CreateSurfaceRecords(AdapterContext& adapter) {
  for (HeadContext& head : adapter.heads) {
    if (head.present == 0 || head.clientSurface != nullptr) continue;
    void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(SurfaceRecord), kTagSurface);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    head.clientSurface = new (block) SurfaceRecord();
  }
  return STATUS_SUCCESS;
}

// The EDID is refreshed first so the mode list reflects the monitor; its result is ignored, and
// CollectModes works from whatever table is there. The list is installed before the buffer is
// resized.
NTSTATUS BuildSurface(HeadContext& head) {
  SurfaceRecord* surface = head.clientSurface;
  if (surface == nullptr) return STATUS_UNSUCCESSFUL;
  (void)RefreshEdid(head, nullptr, nullptr, head.headIndex, true);
  SurfaceMode* entries = nullptr;
  uint32_t count = 0;
  uint64_t needed = 0;
  NTSTATUS status = CollectModes(head, &entries, &count, &needed);
  if (!NT_SUCCESS(status)) return status;
  {
    kernel::MutexGuard guard(surface->modeLock);
    // The swap happens under modeLock, so SurfaceGetModesRequest sees either the whole old list or
    // the whole new one.
    FreeModeEntries(*surface);
    surface->modeEntries = entries;
    surface->modeEntryCount = count;
  }
  uint32_t size = 0;
  bool present = false;
  {
    kernel::MutexGuard pixels(surface->pixelLock);
    size = surface->pixelBufferSize;
    present = surface->pixelBuffer != nullptr;
  }
  // A buffer large enough stays, and with it a running output.
  if (present && size >= needed) return STATUS_SUCCESS;
  return ReplacePixelBuffer(head, *surface, needed);
}

void DestroySurface(HeadContext& head) {
  SurfaceRecord* surface = head.clientSurface;
  if (surface == nullptr) return;
  // The surface interface is withdrawn before its lists and buffer are freed. The record is then
  // destroyed and returned to the pool it was placed in by CreateSurfaceRecords.
  WithdrawSurface(head);
  {
    kernel::MutexGuard guard(surface->modeLock);
    FreeModeEntries(*surface);
  }
  {
    kernel::MutexGuard pixels(surface->pixelLock);
    if (surface->pixelBuffer != nullptr) kernel::FreePool(surface->pixelBuffer, kTagSurface);
    surface->pixelBuffer = nullptr;
    surface->pixelBufferSize = 0;
  }
  // The head's pointer is cleared before the record is destroyed, so the request handlers, which
  // test it for null, refuse from then on.
  head.clientSurface = nullptr;
  surface->~SurfaceRecord();
  kernel::FreePool(surface, kTagSurface);
}

// The info layout is: vendor at 0, product at 2, head index at 4, output type at 5, mode count at
// 6. Width, height and refresh at 10 to 14 are filled only while the output is enabled and its
// thread runs. A JPEG flag and quality at 16 and 18 appear only without the slow-encode fallback
// and with transfer mode 0. Every other byte stays zero.
NTSTATUS SurfaceGetInfoRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  SurfaceRecord* surface = head.clientSurface;
  if (surface == nullptr) return STATUS_INVALID_PARAMETER;
  uint8_t* out = call.buffer;
  std::memset(out, 0, kSurfaceInfoBytes);
  usb::WriteLe16(out, call.adapter.vendorId);
  usb::WriteLe16(out + 2, call.adapter.productId);
  out[4] = uint8_t(head.headIndex);
  out[5] = head.outputType;
  {
    kernel::MutexGuard guard(surface->modeLock);
    usb::WriteLe16(out + 6, uint16_t(surface->modeEntryCount));
  }
  bool enabled = false;
  {
    kernel::SpinLockGuard guard(head.enableLock);
    enabled = head.outputEnabled != 0;
  }
  if (enabled && head.threadRunning != 0) {
    kernel::MutexGuard registration(head.registrationMutex);
    usb::WriteLe16(out + 10, uint16_t(head.frameWidth));
    usb::WriteLe16(out + 12, uint16_t(head.frameHeight));
    usb::WriteLe16(out + 14, uint16_t(head.modeRefresh));
  }
  if (head.slowEncodeFallback == 0 && call.adapter.transferMode == 0) {
    usb::WriteLe16(out + 16, 1);
    usb::WriteLe16(out + 18, head.quality);
  }
  return STATUS_SUCCESS;
}

NTSTATUS SurfaceGetModesRequest(ControlCall& call) {
  SurfaceRecord* surface = call.head->clientSurface;
  if (surface == nullptr) return STATUS_INVALID_PARAMETER;
  kernel::MutexGuard guard(surface->modeLock);
  const uint32_t count = surface->modeEntries != nullptr ? surface->modeEntryCount : 0;
  // When the output cannot hold every entry, nothing is written; otherwise `information` reports
  // count * kSurfaceModeBytes.
  if (uint64_t{count} * kSurfaceModeBytes > call.outputLength) return STATUS_BUFFER_TOO_SMALL;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* at = call.buffer + size_t(i) * kSurfaceModeBytes;
    const SurfaceMode& mode = surface->modeEntries[i];
    usb::WriteLe16(at, mode.timingIndex);
    usb::WriteLe16(at + 2, mode.width);
    usb::WriteLe16(at + 4, mode.height);
    usb::WriteLe16(at + 6, mode.refresh);
  }
  call.information = count * kSurfaceModeBytes;
  return STATUS_SUCCESS;
}

namespace {

// Sets the mode and attaches the head's surface as its frame buffer.
NTSTATUS ApplySurfaceMode(HeadContext& head, SurfaceRecord* surface, const ModeRequest& request) {
  // The buffer is replaced only under the registration mutex, so it stays what is read here.
  kernel::MutexGuard registration(head.registrationMutex);
  FrameBufferOffer offer;
  {
    kernel::MutexGuard pixels(surface->pixelLock);
    offer.buffer = surface->pixelBuffer;
    offer.bytes = surface->pixelBufferSize;
  }
  // A frame larger than the surface would be read past its end: refused before anything changes.
  if (offer.buffer == nullptr || uint64_t{request.width} * request.height * 4 > offer.bytes) {
    return STATUS_UNSUCCESSFUL;
  }
  // A refused mode returns before the surface is attached, so the head keeps its previous frame
  // buffer.
  if (!ChangeMode(head, request, 0)) return STATUS_UNSUCCESSFUL;
  offer.pitch = head.framePitch;
  offer.width = head.frameWidth;
  offer.height = head.frameHeight;
  offer.bitsPerPixel = head.bitsPerPixel;
  return AttachFrameBuffer(head, offer) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS SurfaceSetModeRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  SurfaceRecord* surface = head.clientSurface;
  if (surface == nullptr) return STATUS_INVALID_PARAMETER;
  // Width, height and refresh are read from offsets 2, 4 and 6; the first two bytes are not read
  // here.
  const ModeRequest request{usb::ReadLe16(call.buffer + 2), usb::ReadLe16(call.buffer + 4), kSurfaceDepth,
                            usb::ReadLe16(call.buffer + 6)};
  return ApplySurfaceMode(head, surface, request);
}

NTSTATUS ReapplySurfaceMode(HeadContext& head) {
  SurfaceRecord* surface = head.clientSurface;
  // The request reuses the head's current size and refresh. A zero size means no mode has been set
  // yet, so there is nothing to reapply.
  if (surface == nullptr || head.frameWidth == 0 || head.frameHeight == 0) return STATUS_INVALID_PARAMETER;
  const ModeRequest request{head.frameWidth, head.frameHeight, kSurfaceDepth, head.modeRefresh};
  return ApplySurfaceMode(head, surface, request);
}

NTSTATUS SurfaceStopRequest(ControlCall& call) {
  if (call.head->clientSurface == nullptr) return STATUS_INVALID_PARAMETER;
  (void)DetachFrameBuffer(*call.head);
  return STATUS_SUCCESS;
}

NTSTATUS SurfaceSetQualityRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  if (head.clientSurface == nullptr) return STATUS_INVALID_PARAMETER;
  // A zero flag only switches to the fallback, leaving the stored quality untouched and unchecked.
  const uint16_t useJpeg = usb::ReadLe16(call.buffer);
  const uint16_t quality = usb::ReadLe16(call.buffer + 2);
  if (useJpeg == 0) {
    head.slowEncodeFallback = 1;
    return STATUS_SUCCESS;
  }
  if (quality < 1 || quality > kMaxQuality) return STATUS_INVALID_PARAMETER;
  head.quality = uint8_t(quality);
  head.slowEncodeFallback = 0;
  return STATUS_SUCCESS;
}

NTSTATUS SurfacePresentRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  SurfaceRecord* surface = head.clientSurface;
  if (surface == nullptr) return STATUS_INVALID_PARAMETER;
  const uint8_t* header = call.buffer;
  // The header is read as 32-bit fields: rectangle at 0 to 12, data offset at 16, source pitch at
  // 20, format at 24.
  const uint32_t left = usb::ReadLe32(header), top = usb::ReadLe32(header + 4);
  const uint32_t right = usb::ReadLe32(header + 8), bottom = usb::ReadLe32(header + 12);
  const uint32_t dataOffset = usb::ReadLe32(header + 16);
  const uint32_t sourcePitch = usb::ReadLe32(header + 20);
  const uint32_t format = usb::ReadLe32(header + 24);

  // This mutex is held through the copy. ReplacePixelBuffer also takes it, so the buffer checked
  // below cannot be swapped or freed mid-copy.
  kernel::MutexGuard registration(head.registrationMutex);
  {
    kernel::MutexGuard pixels(surface->pixelLock);
    if (surface->pixelBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  }
  const auto* data = static_cast<const uint8_t*>(kernel::MmGetSystemAddressForMdlSafe(call.mdl));
  if (data == nullptr) return STATUS_INVALID_PARAMETER;
  const uint32_t dataLength = kernel::MmGetMdlByteCount(call.mdl);
  // Right and bottom are exclusive, so an empty rectangle or one that leaves the current frame is
  // refused.
  if (left >= right || top >= bottom || right > head.frameWidth || bottom > head.frameHeight) {
    return STATUS_INVALID_PARAMETER;
  }
  const DirtyRect rect{int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};

  if (format == kPresentClientFrame) {
    if (call.adapter.vendorVer < kMinClientFrameVendorVer) return STATUS_INVALID_PARAMETER;
    return PresentClientFrame(head, rect, data, dataLength);
  }
  const uint32_t bytesPerPixel = PresentBytesPerPixel(format);
  if (bytesPerPixel == 0) return STATUS_INVALID_PARAMETER;
  const uint64_t width = right - left, height = bottom - top;
  // First check: the packed pixels must fit. For example, 100x50 pixels at 2 bytes need 10,000
  // bytes past dataOffset.
  if (width * height * bytesPerPixel + dataOffset > dataLength) return STATUS_INSUFFICIENT_RESOURCES;
  // Every row, not just the packed total, must lie in the data: a pitch may spread them further.
  if (uint64_t{dataOffset} + (height - 1) * sourcePitch + width * bytesPerPixel > dataLength) {
    return STATUS_INVALID_PARAMETER;
  }
  if (head.bitsPerPixel != kSurfaceDepth) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = CopyRectangle(head, *surface, rect, data + dataOffset, sourcePitch, format);
  if (!NT_SUCCESS(status)) return status;
  // The rectangle is queued for the update thread only after the copy has succeeded.
  PostRegion(head, rect);
  return STATUS_SUCCESS;
}

}  // namespace driver

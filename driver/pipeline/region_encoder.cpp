// The region encoder. Every output is planned first (layout and length, checked against the room
// and the staging buffer), then the frame buffer is locked only while its pixels are read, and
// JPEG compression runs on the staging copy after the lock is given back.
#include "driver/pipeline/region_encoder.h"

#include <algorithm>
#include <cstring>

#include "driver/client/framebuffer_lock.h"
#include "driver/pipeline/jpeg_writer.h"
#include "driver/pipeline/pixel_convert.h"
#include "driver/pipeline/rotate.h"
#include "kernel/clock.h"

namespace driver {
namespace {

constexpr uint32_t kJpegReserve = kHeaderSpace + kJpegTrailerBytes;  // 1104

constexpr uint32_t RoundUp16(uint32_t value) { return (value + 15) & ~15u; }
constexpr uint32_t RawFrameRowBytes(uint32_t width) { return (width + 31) / 32 * 96; }

uint32_t RectWidth(const DirtyRect& r) { return uint32_t(r.right - r.left); }
uint32_t RectHeight(const DirtyRect& r) { return uint32_t(r.bottom - r.top); }

bool InsideFrame(const DirtyRect& r, uint32_t width, uint32_t height) {
  return !r.IsEmpty() && r.left >= 0 && r.top >= 0 && uint32_t(r.right) <= width && uint32_t(r.bottom) <= height;
}

// Clears the bytes between `used` and `pitch` on each of `rows` rows, so that no stale bytes of
// the transfer buffer travel with a payload.
void ClearRowEnds(uint8_t* plane, uint32_t pitch, uint32_t used, uint32_t rows) {
  if (used >= pitch) return;
  for (uint32_t y = 0; y < rows; ++y) std::memset(plane + size_t(y) * pitch + used, 0, pitch - used);
}

// Copies `rows` rows of `rowBytes` into `destination` with no gaps between them.
void CopyRows(const uint8_t* source, uint32_t sourcePitch, uint32_t rowBytes, uint32_t rows, uint8_t* destination) {
  if (sourcePitch == rowBytes) {
    std::memcpy(destination, source, size_t(rowBytes) * rows);
    return;
  }
  for (uint32_t y = 0; y < rows; ++y) {
    std::memcpy(destination + size_t(y) * rowBytes, source + size_t(y) * sourcePitch, rowBytes);
  }
}

// Layout of an uncompressed payload (formats 4, 6, 9, 20) of width x height pixels.
struct RawPlan {
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t header = 0;
  uint32_t pitch = 0;        // luma, green or raw row pitch in bytes
  uint32_t chromaPitch = 0;  // format 4's Cb and Cr planes
  uint64_t length = 0;       // header included
};

RawPlan PlanPlanar(uint32_t width, uint32_t height) {
  RawPlan plan{kFormatPlanar420, width, height, kHeaderSpace, RoundUp16(width), RoundUp16(width / 2), 0};
  plan.length = uint64_t(plan.pitch) * RoundUp16(height) + 2ull * plan.chromaPitch * ChromaRows(height) + kHeaderSpace;
  return plan;
}

RawPlan PlanSemiPlanar(uint32_t width, uint32_t height, uint32_t flags) {
  const bool flagged = (flags & (kEncodeWholeFrame | kEncodeAccumulated)) != 0;
  RawPlan plan{kFormatSemiPlanar420, width, height, flagged ? kHeaderSpace : kPartialHeaderSpace,
               flagged ? RoundUp16(width) : width, 0, 0};
  plan.length = uint64_t(plan.pitch) * height + uint64_t(plan.pitch) * ChromaRows(height) + plan.header;
  return plan;
}

RawPlan PlanGreenPlane(uint32_t width, uint32_t height) {
  RawPlan plan{kFormatGreenBlueRed420, width, height, kHeaderSpace, RoundUp16(width), 0, 0};
  plan.length = uint64_t(plan.pitch) * height + uint64_t(plan.pitch) * ChromaRows(height) + kHeaderSpace;
  return plan;
}

RawPlan PlanRaw24(uint32_t width, uint32_t height, uint32_t header, uint32_t rowBytes) {
  RawPlan plan{kFormatRaw24, width, height, header, rowBytes, 0, 0};
  plan.length = uint64_t(rowBytes) * height + header;
  return plan;
}

// Writes a planned payload from 32-bit pixels.
void WriteRaw(const RawPlan& plan, const uint8_t* source, uint32_t sourcePitch, uint8_t* output) {
  uint8_t* payload = output + plan.header;
  const uint32_t w = plan.width, h = plan.height, chromaRows = ChromaRows(h);
  // One pair per block, the odd column's included, as far as the pitch has room: a partial update
  // of odd width has pitch = width and so no room for its last pair, whose byte is cleared.
  const uint32_t chromaBytes = std::min((w + 1) / 2 * 2, plan.pitch / 2 * 2);
  const uint32_t chromaWidth = std::min((w + 1) / 2, plan.chromaPitch);
  switch (plan.format) {
    case kFormatPlanar420: {
      const uint32_t lumaRows = RoundUp16(h);
      PlanarPlanes planes{payload, plan.pitch, payload + size_t(plan.pitch) * lumaRows, nullptr, plan.chromaPitch};
      planes.cr = planes.cb + size_t(plan.chromaPitch) * chromaRows;
      ConvertToPlanar420(source, sourcePitch, 4, w, h, planes);
      ClearRowEnds(payload, plan.pitch, w, h);
      std::memset(payload + size_t(plan.pitch) * h, 0, size_t(plan.pitch) * (lumaRows - h));
      ClearRowEnds(planes.cb, plan.chromaPitch, chromaWidth, chromaRows);
      ClearRowEnds(planes.cr, plan.chromaPitch, chromaWidth, chromaRows);
      break;
    }
    case kFormatSemiPlanar420: {
      uint8_t* chroma = payload + size_t(plan.pitch) * h;
      Convert32ToSemiPlanar420(source, sourcePitch, w, h, payload, chroma, plan.pitch);
      ClearRowEnds(payload, plan.pitch, w, h);
      ClearRowEnds(chroma, plan.pitch, chromaBytes, chromaRows);
      break;
    }
    case kFormatGreenBlueRed420: {
      uint8_t* blueRed = payload + size_t(plan.pitch) * h;
      Convert32ToGreenPlane420(source, sourcePitch, w, h, payload, blueRed, plan.pitch);
      ClearRowEnds(payload, plan.pitch, w, h);
      ClearRowEnds(blueRed, plan.pitch, chromaBytes, chromaRows);
      break;
    }
    case kFormatRaw24:
      Convert32To24(source, sourcePitch, w, h, payload, plan.pitch);
      ClearRowEnds(payload, plan.pitch, w * 3, h);
      break;
    default:
      break;
  }
}

// Where the output goes: the room offered, cut at the end of the transfer buffer.
struct OutputRoom {
  uint8_t* start = nullptr;
  uint32_t room = 0;
};

NTSTATUS TakeOutputRoom(const HeadContext& head, const EncodeRequest& request, OutputRoom* out) {
  if (!head.transferBuffer || request.writeOffset > head.transferSize) return STATUS_INVALID_DEVICE_STATE;
  const uint32_t available = head.transferSize - request.writeOffset;
  out->start = head.transferBuffer + request.writeOffset;
  out->room = request.room < available ? request.room : available;
  return STATUS_SUCCESS;
}

NTSTATUS CheckHead(const HeadContext& head) {
  if (head.bitsPerPixel != 16 && head.bitsPerPixel != 32) return STATUS_UNSUCCESSFUL;
  if (!head.adapter || !head.frameBuffer || !head.stagingBuffer) return STATUS_INVALID_DEVICE_STATE;
  return STATUS_SUCCESS;
}

// Reads the frame buffer under its lock; nothing is read when the lock is refused.
template <typename Read>
NTSTATUS ReadFrameBuffer(HeadContext& head, Read read) {
  if (!LockFrameBuffer(head)) return STATUS_INVALID_DEVICE_STATE;
  read();
  UnlockFrameBuffer(head);
  return STATUS_SUCCESS;
}

// Compresses `pixels` into output + 80 and clears the trailer behind the stream. A 32-bit frame
// buffer's output length is rounded up to a multiple of 1024; the capacity is cut so that the
// rounded length still lies inside the room, and everything between the stream and that length is
// cleared.
NTSTATUS CompressJpeg(HeadContext& head, const uint8_t* pixels, uint32_t pitch, uint32_t channels, uint32_t width,
                      uint32_t height, uint32_t quality, bool roundLength, bool timed, const OutputRoom& out,
                      uint32_t* length) {
  const uint32_t usable = roundLength ? out.room & ~1023u : out.room;
  if (usable <= kJpegReserve) return STATUS_INSUFFICIENT_RESOURCES;
  JpegRequest jpeg;
  jpeg.width = width;
  jpeg.height = height;
  jpeg.channels = channels;
  jpeg.source = pixels;
  jpeg.sourcePitch = pitch;
  jpeg.quality = quality;
  jpeg.sampling = head.adapter->sampling;
  jpeg.destination = out.start + kHeaderSpace;
  jpeg.capacity = usable - kJpegReserve;

  const uint64_t started = timed ? kernel::QueryInterruptTime() : 0;
  size_t written = 0;
  const NTSTATUS status = WriteJpeg(jpeg, &written);
  if (timed) {
    head.encodeTimeTotal += uint32_t((kernel::QueryInterruptTime() - started) / 10'000);
    head.encodeTimeCount += 1;
  }
  if (!NT_SUCCESS(status) || written == 0) return STATUS_INSUFFICIENT_RESOURCES;

  const uint32_t stream = uint32_t(written);
  const uint32_t total = roundLength ? (stream + 2127) & ~1023u : stream + kJpegReserve;
  std::memset(out.start + kHeaderSpace + stream, 0, total - kHeaderSpace - stream);
  *length = total;
  return STATUS_SUCCESS;
}

NTSTATUS CheckStaging(const HeadContext& head, uint32_t width, uint32_t height, uint32_t bytesPerPixel) {
  return uint64_t(width) * height * bytesPerPixel <= head.stagingSize ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

bool IsListedFormat(uint32_t format) {
  return format == kFormatPlanar420 || format == kFormatSemiPlanar420 || format == kFormatRaw24 ||
         format == kFormatJpeg || format == kFormatGreenBlueRed420;
}

}  // namespace

NTSTATUS AdjustRawStripe(const DirtyRect& rect, uint32_t frameWidth, uint32_t frameHeight, DirtyRect* adjusted,
                         RawGeometry* placement) {
  // The rectangle may run past the right or bottom edge; the stripe never does.
  if (rect.IsEmpty() || rect.left < 0 || rect.top < 0 || uint32_t(rect.left) >= frameWidth ||
      uint32_t(rect.top) >= frameHeight) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint32_t left = uint32_t(rect.left);
  uint32_t x = left / 48 * 48;
  uint32_t width = RectWidth(rect) + (left % 48 ? 48 : 0);
  if (x + width > frameWidth) width = frameWidth - x;

  uint32_t y = uint32_t(rect.top);
  const uint32_t height = (RectHeight(rect) + 2) / 3 * 3;
  if (y + height > frameHeight) {
    // No stripe of a multiple of 3 rows fits the frame and covers the rectangle: sending a
    // shorter one would leave the rectangle's last rows stale on the device.
    if (height > frameHeight) return STATUS_INVALID_PARAMETER;
    // Flush with the frame's bottom, so the rectangle's bottom rows stay covered.
    y = frameHeight - height;
  }

  RawGeometry g;
  g.x = x;
  g.y = y;
  g.width = width;
  g.height = height;
  g.devicePitch = RawFrameRowBytes(frameWidth);
  g.rowBytes = width * 3;
  g.twoThirdsRows = height / 3 * 2;
  g.startOffset = y * g.devicePitch + left / 48 * 144;
  g.splitOffset = g.startOffset + g.twoThirdsRows * g.devicePitch;
  *placement = g;
  *adjusted = DirtyRect{int32_t(x), int32_t(y), int32_t(x + width), int32_t(y + height)};
  return STATUS_SUCCESS;
}

NTSTATUS EncodeRegion(HeadContext& head, const EncodeRequest& request, EncodeResult* result) {
  *result = EncodeResult{};
  NTSTATUS status = CheckHead(head);
  if (!NT_SUCCESS(status)) return status;
  if (!InsideFrame(request.rect, head.frameWidth, head.frameHeight)) return STATUS_INVALID_PARAMETER;
  OutputRoom out;
  status = TakeOutputRoom(head, request, &out);
  if (!NT_SUCCESS(status)) return status;

  DirtyRect rect = request.rect;
  uint32_t w = RectWidth(rect), h = RectHeight(rect);
  auto source = [&head](const DirtyRect& r) {
    return head.frameBuffer + size_t(r.top) * head.framePitch + size_t(r.left) * head.bytesPerPixel;
  };

  // A 16-bit frame buffer is always sent as JPEG: expanded to 32 bits in the staging buffer.
  if (head.bitsPerPixel == 16) {
    status = CheckStaging(head, w, h, 4);
    if (!NT_SUCCESS(status)) return status;
    status = ReadFrameBuffer(head, [&] { Convert16To32(source(rect), head.framePitch, w, h, head.stagingBuffer, w * 4); });
    if (!NT_SUCCESS(status)) return status;
    status = CompressJpeg(head, head.stagingBuffer, w * 4, 4, w, h, request.quality, false, false, out, &result->length);
    if (!NT_SUCCESS(status)) return status;
    result->format = kFormatJpeg;
    result->rect = rect;
    return STATUS_SUCCESS;
  }

  if (request.format == kFormatJpeg) {
    // The staging copy keeps whole B, G, R, X pixels: a plain row copy is the shortest time the
    // frame buffer stays locked, and the JPEG library skips X itself (the stream is the same as
    // from B, G, R).
    status = CheckStaging(head, w, h, 4);
    if (!NT_SUCCESS(status)) return status;
    status = ReadFrameBuffer(head, [&] { CopyRows(source(rect), head.framePitch, w * 4, h, head.stagingBuffer); });
    if (!NT_SUCCESS(status)) return status;
    const bool timed = request.timing && (request.flags & kEncodeWholeFrame);
    status = CompressJpeg(head, head.stagingBuffer, w * 4, 4, w, h, request.quality, true, timed, out, &result->length);
    if (!NT_SUCCESS(status)) return status;
    result->format = kFormatJpeg;
    result->rect = rect;
    return STATUS_SUCCESS;
  }

  RawPlan plan;
  switch (request.format) {
    case kFormatPlanar420: plan = PlanPlanar(w, h); break;
    case kFormatSemiPlanar420: plan = PlanSemiPlanar(w, h, request.flags); break;
    case kFormatGreenBlueRed420: plan = PlanGreenPlane(w, h); break;
    case kFormatRaw24:
      if (request.flags & kEncodeWholeFrame) {
        plan = PlanRaw24(w, h, kHeaderSpace, RawFrameRowBytes(w));
      } else {
        status = AdjustRawStripe(rect, head.frameWidth, head.frameHeight, &rect, &result->placement);
        if (!NT_SUCCESS(status)) return status;
        w = RectWidth(rect);
        h = RectHeight(rect);
        plan = PlanRaw24(w, h, kPartialHeaderSpace, w * 3);
      }
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (plan.length > out.room) {
    result->placement = RawGeometry{};
    return STATUS_BUFFER_TOO_SMALL;
  }
  status = ReadFrameBuffer(head, [&] { WriteRaw(plan, source(rect), head.framePitch, out.start); });
  if (!NT_SUCCESS(status)) {
    result->placement = RawGeometry{};
    return status;
  }
  result->length = uint32_t(plan.length);
  result->format = plan.format;
  result->rect = rect;
  return STATUS_SUCCESS;
}

NTSTATUS EncodeRotatedRegion(HeadContext& head, const EncodeRequest& request, EncodeResult* result) {
  *result = EncodeResult{};
  if (head.rotation < 1 || head.rotation > 3) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckHead(head);
  if (!NT_SUCCESS(status)) return status;
  if (!IsListedFormat(request.format) || !InsideFrame(request.rect, head.frameWidth, head.frameHeight)) {
    return STATUS_INVALID_PARAMETER;
  }
  OutputRoom out;
  status = TakeOutputRoom(head, request, &out);
  if (!NT_SUCCESS(status)) return status;

  const DeviceSize device = RotatedSize(head.rotation, head.frameWidth, head.frameHeight);
  DirtyRect deviceRect = MapRectToDevice(request.rect, head.rotation, head.frameWidth, head.frameHeight);
  const bool flagged = (request.flags & (kEncodeWholeFrame | kEncodeAccumulated)) != 0;
  RawGeometry placement;
  if (request.format == kFormatRaw24 && !flagged) {
    status = AdjustRawStripe(deviceRect, device.width, device.height, &deviceRect, &placement);
    if (!NT_SUCCESS(status)) return status;
  }
  if (deviceRect.IsEmpty()) return STATUS_INVALID_PARAMETER;
  const DirtyRect frameRect = MapRectToFrame(deviceRect, head.rotation, head.frameWidth, head.frameHeight);
  const uint32_t dw = RectWidth(deviceRect), dh = RectHeight(deviceRect);
  status = CheckStaging(head, dw, dh, 4);
  if (!NT_SUCCESS(status)) return status;

  RawPlan plan;
  switch (request.format) {
    case kFormatPlanar420: plan = PlanPlanar(dw, dh); break;
    case kFormatSemiPlanar420: plan = PlanSemiPlanar(dw, dh, request.flags); break;
    case kFormatGreenBlueRed420: plan = PlanGreenPlane(dw, dh); break;
    case kFormatRaw24:
      plan = flagged ? PlanRaw24(dw, dh, kHeaderSpace, RawFrameRowBytes(dw)) : PlanRaw24(dw, dh, kPartialHeaderSpace, dw * 3);
      break;
    default: break;  // JPEG
  }
  if (request.format != kFormatJpeg && plan.length > out.room) return STATUS_BUFFER_TOO_SMALL;

  // 16-bit pixels are expanded on the way, so every format reads 32-bit pixels from the staging copy.
  const PixelTransfer transfer = head.bitsPerPixel == 16 ? PixelTransfer::Expand16To32 : PixelTransfer::Copy;
  NTSTATUS copied = STATUS_SUCCESS;
  status = ReadFrameBuffer(head, [&] {
    copied = CopyRotatedRegion(head.frameBuffer, head.framePitch, head.bytesPerPixel, head.frameWidth,
                               head.frameHeight, head.rotation, frameRect, transfer, head.stagingBuffer, dw * 4);
  });
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(copied)) return copied;

  if (request.format == kFormatJpeg) {
    const bool timed = request.timing && flagged;
    status = CompressJpeg(head, head.stagingBuffer, dw * 4, 4, dw, dh, request.quality, head.bitsPerPixel == 32,
                          timed, out, &result->length);
    if (!NT_SUCCESS(status)) return status;
    result->format = kFormatJpeg;
  } else {
    WriteRaw(plan, head.stagingBuffer, dw * 4, out.start);
    result->length = uint32_t(plan.length);
    result->format = plan.format;
  }
  result->rect = deviceRect;
  result->placement = placement;
  return STATUS_SUCCESS;
}

}  // namespace driver

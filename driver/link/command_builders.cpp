// The bulk command stream's builders: bulk headers and frame descriptors written byte by byte in
// front of the payload, device memory taken from the map, and the send in one or two transfers.
#include "driver/link/command_builders.h"

#include <cstring>

#include "driver/link/error_code.h"
#include "driver/link/memory_map.h"
#include "driver/link/usb_transport.h"

namespace driver {
namespace {

// Vendor versions from which the device reads the surface hint in bulk headers.
constexpr uint32_t kHintVendorVer = 6;
// Raw surfaces written into a slot keep their descriptor in the slot's first bytes.
constexpr uint32_t kSlotDescriptorRoom = kFrameDescriptorSize;

void Put16(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
void Put32(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
  at[2] = uint8_t(value >> 16);
  at[3] = uint8_t(value >> 24);
}

constexpr uint32_t RoundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }
constexpr uint32_t CeilDiv(uint32_t value, uint32_t divisor) { return (value + divisor - 1) / divisor; }

uint32_t Width(const DirtyRect& rect) { return uint32_t(rect.right - rect.left); }
uint32_t Height(const DirtyRect& rect) { return uint32_t(rect.bottom - rect.top); }

// What a frame descriptor says about the surface it fills.
struct SurfaceLayout {
  uint32_t type = 0;
  uint32_t address[3] = {0, 0, 0};
  uint32_t pitch[2] = {0, 0};
  uint32_t formatField = 0;
};

// How a command's bytes reach device memory.
enum class Destination { Ring, Slot };

struct MemoryWritePlan {
  uint32_t command = 0;  // descriptor command
  Destination destination = Destination::Ring;
  bool hint = false;
  uint32_t slotTag = 0;      // MarkSlot tag when the command fills a slot
  bool usesSlot = true;      // every frame and region frame fills a slot; rectangle updates do not
  bool setsCurrent = false;  // frame commands become the output's current surface
  uint32_t errorBit = 0;     // 0: a failed transfer sets no bit
};

// Header and payload: one transfer in single-phase mode and on devices with endpoint 0x04,
// otherwise the header alone and then the rest.
NTSTATUS Transmit(AdapterContext& adapter, const CommandTarget& target, uint32_t errorBit) {
  NTSTATUS status;
  if (adapter.singlePhase != 0 || adapter.secondOutPipePresent != 0) {
    status = BulkTransfer(adapter, adapter.bulkOutPipe, target.block, target.length, target.nonPaged);
  } else {
    status = BulkTransfer(adapter, adapter.bulkOutPipe, target.block, kBulkHeaderSize, target.nonPaged);
    if (NT_SUCCESS(status)) {
      status = BulkTransfer(adapter, adapter.bulkOutPipe, target.block + kBulkHeaderSize,
                            target.length - kBulkHeaderSize, target.nonPaged);
    }
  }
  if (NT_SUCCESS(status)) return STATUS_SUCCESS;
  if (errorBit != 0) AddErrorCodeBits(adapter, errorBit);
  return STATUS_UNSUCCESSFUL;
}

uint8_t HintCommand(uint32_t descriptorCommand) {
  switch (descriptorCommand) {
    case 1: return 5;
    case 2: return 6;
    case 3: return 3;
    case 4: return 4;
    default: return 0;
  }
}

// The steps every operation-0 command shares. `fill` writes the surface-specific descriptor
// fields (offsets 12 to 46) once the slot address is known; it returns the layout that the
// current surface takes over after a frame command.
template <typename Fill>
NTSTATUS SendMemoryWrite(AdapterContext& adapter, const CommandTarget& target, const MemoryWritePlan& plan,
                         Fill&& fill) REQUIRES(adapter.bulkStreamMutex) {
  HeadContext& head = *target.head;
  if (target.length < kCommandHeaderSize) return STATUS_INVALID_PARAMETER;
  uint8_t* header = target.block;
  uint8_t* descriptor = target.block + kBulkHeaderSize;
  std::memset(descriptor, 0, kFrameDescriptorSize);

  uint32_t slot = 0;
  uint32_t slotAddress = 0;
  if (plan.usesSlot) {
    if (!NT_SUCCESS(ChooseSlot(adapter, head.headIndex, &slot, &slotAddress))) return STATUS_UNSUCCESSFUL;
    // A raw frame stored in a slot must not run into the next surface.
    if (plan.destination == Destination::Slot &&
        target.length - kBulkHeaderSize > SlotCapacity(adapter, head.headIndex, slot)) {
      return STATUS_INVALID_PARAMETER;
    }
  }
  uint32_t ringAddress = 0;
  if (plan.destination == Destination::Ring) {
    const NTSTATUS status =
        TakeRingBlock(adapter, target.length - kBulkHeaderSize, target.stopEvent, kRingSpaceWait, &ringAddress);
    if (!NT_SUCCESS(status)) return status;
  }

  const uint32_t sequence = uint32_t(adapter.commandSequence.fetch_add(1) + 1);
  Put32(descriptor + 0, plan.command);
  Put32(descriptor + 4, target.length - kCommandHeaderSize);
  Put32(descriptor + 8, sequence);
  const SurfaceLayout layout = fill(descriptor, slotAddress);
  Put32(descriptor + 12, layout.type);
  descriptor[47] = target.flags;

  std::memset(header, 0, kBulkHeaderSize);
  Put32(header + 0, kOpMemoryWrite);
  Put32(header + 4, target.length - kBulkHeaderSize);
  Put32(header + 8, plan.destination == Destination::Ring ? ringAddress : slotAddress);
  Put32(header + 12, target.length - kBulkHeaderSize);
  if (plan.hint && adapter.vendorVer >= kHintVendorVer) {
    header[24] = HintCommand(plan.command);
    Put32(header + 25, layout.address[0]);
  }

  const NTSTATUS status = Transmit(adapter, target, plan.errorBit);
  if (!NT_SUCCESS(status)) return status;

  if (plan.setsCurrent) {
    head.currentSurface.surfaceType = layout.type;
    for (int i = 0; i < 3; ++i) head.currentSurface.planeAddress[i] = layout.address[i];
    head.currentSurface.pitch[0] = layout.pitch[0];
    head.currentSurface.pitch[1] = layout.pitch[1];
  }
  if (plan.usesSlot) (void)MarkSlot(adapter, head.headIndex, slot, plan.slotTag);
  if (plan.destination == Destination::Ring) {
    RecordRingBlock(adapter, ringAddress, target.length - kBulkHeaderSize, sequence);
  }
  return STATUS_SUCCESS;
}

// The three ways a JPEG can be decoded, by the sampling code, for blocks of `block` pixels.
SurfaceLayout JpegLayout(uint8_t sampling, uint32_t address0, uint32_t width, uint32_t planeSize, uint32_t pitch,
                         uint32_t block) {
  SurfaceLayout layout;
  layout.address[0] = address0;
  layout.formatField = kFormatJpeg;
  switch (sampling) {
    case kSamplingPacked422:
    case kSamplingPacked422Alt:
      layout.type = surface_type::kPacked422;
      layout.pitch[0] = RoundUp(2 * width, block);
      break;
    case kSamplingSemiPlanar:
      layout.type = surface_type::kSemiPlanar420;
      layout.pitch[0] = layout.pitch[1] = pitch;
      layout.address[1] = address0 + planeSize;
      break;
    default:  // 0: full-resolution chroma
      layout.type = surface_type::kPlanar444;
      layout.pitch[0] = layout.pitch[1] = pitch;
      layout.address[1] = address0 + planeSize;
      layout.address[2] = address0 + 2 * planeSize;
      break;
  }
  return layout;
}

// Offsets 16 to 46 of a region frame's descriptor.
void FillRegionFields(uint8_t* descriptor, const DirtyRect& rect, const SurfaceLayout& layout) {
  Put16(descriptor + 16, uint32_t(rect.left));
  Put16(descriptor + 18, uint32_t(rect.top));
  Put16(descriptor + 20, Width(rect));
  Put16(descriptor + 22, Height(rect));
  Put16(descriptor + 24, layout.pitch[0]);
  Put16(descriptor + 26, layout.pitch[1]);
  Put32(descriptor + 28, layout.address[0]);
  Put32(descriptor + 32, layout.address[1]);
  Put32(descriptor + 36, layout.address[2]);
  Put32(descriptor + 40, layout.formatField);
}

// Offsets 16 to 46 of a frame's descriptor; the placement only when the output is centred.
void FillFrameFields(uint8_t* descriptor, const HeadContext& head, uint32_t width, uint32_t height,
                     const SurfaceLayout& layout) {
  Put16(descriptor + 16, layout.pitch[0]);
  Put16(descriptor + 18, layout.pitch[1]);
  Put32(descriptor + 20, layout.address[0]);
  Put32(descriptor + 24, layout.address[1]);
  Put32(descriptor + 28, layout.address[2]);
  Put32(descriptor + 32, layout.formatField);
  if (head.centerOffsetX != 0 || head.centerOffsetY != 0) {
    Put16(descriptor + 36, uint32_t(head.centerOffsetX));
    Put16(descriptor + 38, uint32_t(head.centerOffsetY));
    Put16(descriptor + 40, width);
    Put16(descriptor + 42, height);
  }
}

bool RectangleInverted(const DirtyRect& rect) { return rect.right < rect.left || rect.bottom < rect.top; }

// Destination of byte (x, y) of plane 0 for `bytesPerPixel`, as a 32-bit device address.
uint32_t PlaneOffset(uint32_t base, int64_t y, uint32_t pitch, int64_t x, uint32_t bytesPerPixel) {
  return uint32_t(int64_t(base) + y * int64_t(pitch) + x * int64_t(bytesPerPixel));
}

// A frame command whose surface `layoutFor` places from plane address 0 (the slot address past
// the room a raw frame's descriptor takes in the slot).
template <typename LayoutFor>
NTSTATUS SendFrameWith(AdapterContext& adapter, const CommandTarget& target, const MemoryWritePlan& plan,
                       uint32_t width, uint32_t height, LayoutFor&& layoutFor) REQUIRES(adapter.bulkStreamMutex) {
  const HeadContext& head = *target.head;
  return SendMemoryWrite(adapter, target, plan, [&](uint8_t* descriptor, uint32_t slotAddress) {
    const SurfaceLayout layout = layoutFor(slotAddress + kSlotDescriptorRoom);
    FillFrameFields(descriptor, head, width, height, layout);
    return layout;
  });
}

}  // namespace

NTSTATUS SendRegionFrame(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect, uint32_t format) {
  const uint32_t width = Width(rect);
  const uint32_t height = Height(rect);
  const uint32_t bw = CeilDiv(width, 32);
  const uint32_t bh = CeilDiv(height, 32);
  const uint32_t planeSize = (bw * bh + 1) * 1024;
  MemoryWritePlan plan;
  plan.command = target.head->headIndex == 0 ? kJobAccumulatedHead0 : kJobAccumulatedHead1;
  plan.hint = true;
  plan.slotTag = 1;
  switch (format) {
    case kFormatJpeg: {
      plan.destination = Destination::Ring;
      const uint8_t sampling = adapter.sampling;
      return SendMemoryWrite(adapter, target, plan, [&](uint8_t* descriptor, uint32_t slotAddress) {
        const SurfaceLayout layout = JpegLayout(sampling, slotAddress, width, planeSize, bw * 32, 32);
        FillRegionFields(descriptor, rect, layout);
        return layout;
      });
    }
    case kFormatPlanar420:
    case kFormatSemiPlanar420: {
      plan.destination = Destination::Slot;
      return SendMemoryWrite(adapter, target, plan, [&](uint8_t* descriptor, uint32_t slotAddress) {
        SurfaceLayout layout;
        layout.type = layout.formatField = format;
        layout.address[0] = slotAddress + kSlotDescriptorRoom;
        if (format == kFormatPlanar420) {
          layout.pitch[0] = width;
          layout.pitch[1] = width / 2;
          layout.address[1] = layout.address[0] + planeSize;
          layout.address[2] = layout.address[0] + planeSize + planeSize / 4;
        } else {
          const uint32_t pitch = RoundUp(width, 16);
          layout.pitch[0] = layout.pitch[1] = pitch;
          layout.address[1] = layout.address[0] + pitch * height;
          layout.address[2] = layout.address[0];
        }
        FillRegionFields(descriptor, rect, layout);
        return layout;
      });
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS SendFrame(AdapterContext& adapter, const CommandTarget& target, uint32_t width, uint32_t height, uint32_t format) {
  const HeadContext& head = *target.head;
  MemoryWritePlan plan;
  plan.command = head.headIndex == 0 ? kJobWholeFrameHead0 : kJobWholeFrameHead1;
  plan.hint = true;
  plan.slotTag = 0;
  plan.setsCurrent = true;
  switch (format) {
    case kFormatJpeg:
    case kFormatClientJpeg: {
      plan.destination = Destination::Ring;
      plan.errorBit = error_bits::kJpegFrameSend;
      const uint32_t bw = CeilDiv(width, 16);
      const uint32_t bh = CeilDiv(height, 16);
      const uint32_t planeSize = bw * bh * 256;
      // A client's JPEG may use any sampling, so its surface always has three full planes.
      const uint8_t sampling = format == kFormatClientJpeg ? 0 : adapter.sampling;
      return SendFrameWith(adapter, target, plan, width, height, [&](uint32_t address0) {
        SurfaceLayout layout = JpegLayout(sampling, address0, width, planeSize, bw * 16, 16);
        if (format == kFormatClientJpeg) layout.type = surface_type::kClientPlanar444;
        return layout;
      });
    }
    case kFormatPlanar420:
      plan.destination = Destination::Slot;
      plan.errorBit = error_bits::kRawFrameSend;
      return SendFrameWith(adapter, target, plan, width, height, [&](uint32_t address0) {
        SurfaceLayout layout;
        layout.type = layout.formatField = format;
        layout.pitch[0] = RoundUp(width, 16);
        layout.pitch[1] = RoundUp(width / 2, 16);
        layout.address[0] = address0;
        layout.address[1] = address0 + layout.pitch[0] * RoundUp(height, 16);
        layout.address[2] = layout.address[1] + layout.pitch[1] * height / 2;
        return layout;
      });
    case kFormatSemiPlanar420:
    case kFormatGreenBlueRed420:
      plan.destination = Destination::Slot;
      plan.errorBit = error_bits::kRawFrameSend;
      return SendFrameWith(adapter, target, plan, width, height, [&](uint32_t address0) {
        SurfaceLayout layout;
        layout.type = layout.formatField = format;
        layout.pitch[0] = layout.pitch[1] = RoundUp(width, 16);
        layout.address[0] = address0;
        layout.address[1] = address0 + layout.pitch[0] * height;
        layout.address[2] = address0;
        return layout;
      });
    case kFormatRaw24:
      plan.destination = Destination::Slot;
      plan.hint = false;
      return SendFrameWith(adapter, target, plan, width, height, [&](uint32_t address0) {
        SurfaceLayout layout;
        layout.type = layout.formatField = format;
        layout.pitch[0] = CeilDiv(width, 32) * 96;
        layout.address[0] = address0;
        return layout;
      });
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS SendRectangleUpdate(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect) {
  if (RectangleInverted(rect)) return STATUS_INVALID_PARAMETER;
  const CurrentSurface surface = target.head->currentSurface;
  MemoryWritePlan plan;
  plan.command = kDescriptorRectangleUpdate;
  plan.destination = Destination::Ring;
  plan.usesSlot = false;
  plan.errorBit = error_bits::kJpegRectangleSend;
  return SendMemoryWrite(adapter, target, plan, [&](uint8_t* descriptor, uint32_t) {
    const int64_t x = rect.left;
    const int64_t y = rect.top;
    const uint32_t* a = surface.planeAddress;
    const uint32_t p0 = surface.pitch[0];
    const uint32_t p1 = surface.pitch[1];
    uint32_t d[3] = {0, 0, 0};
    switch (surface.surfaceType) {
      case surface_type::kPacked422: d[0] = PlaneOffset(a[0], y, p0, x, 2); break;
      case surface_type::kPlanar420:
        d[0] = PlaneOffset(a[0], y, p0, x, 1);
        d[1] = PlaneOffset(a[1], y / 2, p1, x / 2, 2);
        d[2] = PlaneOffset(a[2], y / 2, p1, x / 2, 2);
        break;
      case surface_type::kSemiPlanar420:
        d[0] = PlaneOffset(a[0], y, p0, x, 1);
        d[1] = PlaneOffset(a[1], y / 2, p1, x / 2, 2);
        break;
      case surface_type::kPacked32: d[0] = PlaneOffset(a[0], y, p0, x, 4); break;
      case surface_type::kPacked24: d[0] = PlaneOffset(a[0], y, p0, x, 3); break;
      case surface_type::kPlanar444:
        d[0] = PlaneOffset(a[0], y, p0, x, 1);
        d[1] = PlaneOffset(a[1], y, p1, x, 1);
        d[2] = PlaneOffset(a[2], y, p1, x, 1);
        break;
      default: break;
    }
    Put16(descriptor + 16, Width(rect));
    Put16(descriptor + 18, Height(rect));
    Put16(descriptor + 20, p0);
    Put16(descriptor + 22, p1);
    Put32(descriptor + 24, d[0]);
    Put32(descriptor + 28, d[1]);
    Put32(descriptor + 32, d[2]);
    Put32(descriptor + 36, kFormatJpeg);
    SurfaceLayout layout;
    layout.type = surface.surfaceType;
    return layout;
  });
}

NTSTATUS SendRectangleWrite(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect,
                            uint32_t format, const RawGeometry& placement) {
  if (RectangleInverted(rect)) return STATUS_INVALID_PARAMETER;
  if (format != kFormatSemiPlanar420 && format != kFormatGreenBlueRed420 && format != kFormatRaw24) {
    return STATUS_NOT_SUPPORTED;
  }
  if (target.length < kBulkHeaderSize) return STATUS_INVALID_PARAMETER;
  const CurrentSurface& surface = target.head->currentSurface;
  uint32_t destination0;
  uint32_t destination1;
  uint32_t pitch0;
  uint32_t pitch1;
  uint32_t width;
  uint32_t height;
  if (format == kFormatRaw24) {
    destination0 = surface.planeAddress[0] + placement.startOffset;
    destination1 = surface.planeAddress[0] + placement.splitOffset;
    pitch0 = pitch1 = placement.devicePitch;
    width = placement.rowBytes;
    height = placement.twoThirdsRows;
  } else {
    const int64_t x = rect.left;
    const int64_t y = rect.top;
    pitch0 = surface.pitch[0];
    pitch1 = surface.pitch[1];
    destination0 = PlaneOffset(surface.planeAddress[0], y, pitch0, x, 1);
    destination1 = PlaneOffset(surface.planeAddress[1], y / 2, pitch1, x / 2, 2);
    width = Width(rect);
    height = Height(rect);
  }
  uint8_t* header = target.block;
  std::memset(header, 0, kBulkHeaderSize);
  Put32(header + 0, format == kFormatGreenBlueRed420 ? kOpPlaneRectangleG20 : kOpPlaneRectangle);
  Put32(header + 4, target.length - kBulkHeaderSize);
  Put32(header + 8, destination0);
  Put32(header + 12, destination1);
  Put16(header + 16, pitch0);
  Put16(header + 18, pitch1);
  Put16(header + 20, width);
  Put16(header + 22, height);
  return Transmit(adapter, target, error_bits::kRawRectangleSend);
}

NTSTATUS SendJob(AdapterContext& adapter, const CommandTarget& target, const TransferJob& job) {
  const uint16_t headIndex = target.head->headIndex;
  const bool ownKind = job.jobKind == AccumulatedJobKind(headIndex) || job.jobKind == WholeFrameJobKind(headIndex) ||
                       job.jobKind == kJobPartial;
  if (!ownKind) return STATUS_UNSUCCESSFUL;
  switch (job.jobKind) {
    case kJobAccumulatedHead0:
    case kJobAccumulatedHead1:
      return SendRegionFrame(adapter, target, job.jobRect, job.jobFormat);
    case kJobWholeFrameHead0:
    case kJobWholeFrameHead1:
      return SendFrame(adapter, target, Width(job.jobRect), Height(job.jobRect), job.jobFormat);
    default:
      if (job.jobFormat == kFormatJpeg) return SendRectangleUpdate(adapter, target, job.jobRect);
      return SendRectangleWrite(adapter, target, job.jobRect, job.jobFormat, job.jobPlacement);
  }
}

}  // namespace driver

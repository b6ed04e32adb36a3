// The bulk command stream's builders: bulk headers and frame descriptors written byte by byte in
// front of the payload, device memory taken from the map, and the send in one or two transfers.
#include "driver/link/command_builders.h"

#include <algorithm>
#include <cstring>

#include "driver/link/error_code.h"
#include "driver/link/memory_map.h"
#include "driver/link/surface_layout.h"
#include "driver/link/usb_transport.h"
#include "kernel/debug.h"

namespace driver {
namespace {

// Vendor versions from which the device reads the surface hint in bulk headers.
constexpr uint32_t kHintVendorVer = 6;

// Little-endian stores that drop higher bits: Put32 of 0x12345678 writes 78 56 34 12, and Put16 of
// the same value writes only 78 56.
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

// Width is right minus left and height is bottom minus top, e.g. left 10 and right 30 give 20; the
// rectangle senders run RectangleInverted before these casts to unsigned.
uint32_t Width(const DirtyRect& rect) { return uint32_t(rect.right - rect.left); }
uint32_t Height(const DirtyRect& rect) { return uint32_t(rect.bottom - rect.top); }

// How a command's bytes reach device memory.
enum class Destination { Ring, Slot };

// Each public sender fills this plan and SendMemoryWrite follows it: the descriptor command,
// whether the payload goes to a ring block or straight into the slot, the header hint, the slot
// tag, whether the output's current surface changes, and the ErrorCode bit for a failed transfer.
struct MemoryWritePlan {
  uint32_t command = 0;  // descriptor command
  Destination destination = Destination::Ring;
  // Used only when the device's vendor version is kHintVendorVer or higher.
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
  // Both paths send the same bytes; the split path sends the payload only when the header's own
  // transfer succeeded.
  if (adapter.singlePhase != 0 || adapter.secondOutPipePresent != 0) {
    status = BulkTransfer(adapter, adapter.bulkOutPipe, target.block, target.length, target.nonPaged);
  } else {
    status = BulkTransfer(adapter, adapter.bulkOutPipe, target.block, kBulkHeaderSize, target.nonPaged);
    if (NT_SUCCESS(status)) {
      status = BulkTransfer(adapter, adapter.bulkOutPipe, target.block + kBulkHeaderSize,
                            target.length - kBulkHeaderSize, target.nonPaged);
    }
  }
  // Every transfer failure becomes STATUS_UNSUCCESSFUL, and the ErrorCode bit is added only when
  // the caller named one.
  if (NT_SUCCESS(status)) return STATUS_SUCCESS;
  if (errorBit != 0) AddErrorCodeBits(adapter, errorBit);
  return STATUS_UNSUCCESSFUL;
}

// Maps descriptor commands 1 to 4 to the value stored at header byte 24; any other command gives
// 0.
uint8_t HintCommand(uint32_t descriptorCommand) {
  switch (descriptorCommand) {
    case 1: return 5;
    case 2: return 6;
    case 3: return 3;
    case 4: return 4;
    default: return 0;
  }
}

// Whether the surface (and, for a raw frame, the command stored with it) stays inside the slot.
// A frame that would run into the next surface is refused before anything is sent, with the
// ErrorCode bit that says so; the mode it belongs to is one the device's memory cannot carry.
bool FitsSlot(AdapterContext& adapter, const CommandTarget& target, const MemoryWritePlan& plan, uint32_t slot,
              uint32_t slotAddress, const SurfaceLayout& layout) {
  const HeadContext& head = *target.head;
  // Worked in 64 bits: a slot at 0x100000 and a layout ending at 0x400000 need 0x300000 bytes. A
  // slot destination also needs room for the payload, because the payload itself is written there.
  uint64_t needed = layout.end > slotAddress ? layout.end - slotAddress : 0;
  if (plan.destination == Destination::Slot) needed = std::max<uint64_t>(needed, target.length - kBulkHeaderSize);
  const uint32_t capacity = SlotCapacity(adapter, head.headIndex, slot);
  if (needed <= capacity) return true;
  kernel::Trace("link", kernel::TraceLevel::Error,
                "head %u: a surface of type %u needs %llu bytes, its slot at 0x%08X holds %u; frame refused",
                unsigned{head.headIndex}, layout.type, static_cast<unsigned long long>(needed), slotAddress,
                capacity);
  AddErrorCodeBits(adapter, error_bits::kSurfaceTooLarge);
  return false;
}

// The steps every operation-0 command shares. `layoutFor` places the surface in the slot (or,
// for rectangle updates, describes the current one); `fillFields` writes the descriptor's
// surface-specific fields (offsets 16 to 46) from it.
template <typename LayoutFor, typename FillFields>
NTSTATUS SendMemoryWrite(AdapterContext& adapter, const CommandTarget& target, const MemoryWritePlan& plan,
                         LayoutFor&& layoutFor, FillFields&& fillFields) REQUIRES(adapter.bulkStreamMutex) {
  HeadContext& head = *target.head;
  // Both headers are written in place in the block, so a block too short to hold them is refused
  // before a slot or ring block is taken.
  if (target.length < kCommandHeaderSize) return STATUS_INVALID_PARAMETER;
  uint8_t* header = target.block;
  uint8_t* descriptor = target.block + kBulkHeaderSize;

  uint32_t slot = 0;
  uint32_t slotAddress = 0;
  // Rectangle updates choose no slot, so slot and slotAddress stay 0; their layout callback
  // ignores the address.
  if (plan.usesSlot && !NT_SUCCESS(ChooseSlot(adapter, head.headIndex, &slot, &slotAddress))) {
    return STATUS_UNSUCCESSFUL;
  }
  SurfaceLayout layout;
  // A format, sampling and size the layout cannot place is refused before any ring space is
  // reserved.
  if (!layoutFor(slotAddress, &layout)) return STATUS_NOT_SUPPORTED;
  if (plan.usesSlot && !FitsSlot(adapter, target, plan, slot, slotAddress, layout)) return STATUS_INVALID_PARAMETER;
  uint32_t ringAddress = 0;
  if (plan.destination == Destination::Ring) {
    // A ring blocked by unacknowledged data fails at once: the send thread answers with a stream
    // reset rather than holding both outputs' jobs while it waits.
    const NTSTATUS status = AllocateRingBlock(adapter, target.length - kBulkHeaderSize, &ringAddress);
    if (!NT_SUCCESS(status)) return status;
  }

  std::memset(descriptor, 0, kFrameDescriptorSize);
  // fetch_add returns the old count, so a counter at 41 gives sequence 42. The number goes into
  // the descriptor and is recorded with the ring block.
  const uint32_t sequence = uint32_t(adapter.commandSequence.fetch_add(1) + 1);
  Put32(descriptor + 0, plan.command);
  Put32(descriptor + 4, target.length - kCommandHeaderSize);
  Put32(descriptor + 8, sequence);
  Put32(descriptor + 12, layout.type);
  fillFields(descriptor, layout);
  // Written after fillFields, so the caller's flags in the last descriptor byte are never
  // overwritten.
  descriptor[47] = target.flags;

  std::memset(header, 0, kBulkHeaderSize);
  Put32(header + 0, kOpMemoryWrite);
  Put32(header + 4, target.length - kBulkHeaderSize);
  // A ring payload is sent to the ring block just reserved, and a slot payload straight to the
  // chosen slot's address.
  Put32(header + 8, plan.destination == Destination::Ring ? ringAddress : slotAddress);
  Put32(header + 12, target.length - kBulkHeaderSize);
  // The hint takes bytes 24 to 28: one command byte, then plane 0's address.
  if (plan.hint && adapter.vendorVer >= kHintVendorVer) {
    header[24] = HintCommand(plan.command);
    Put32(header + 25, layout.address[0]);
  }

  const NTSTATUS status = Transmit(adapter, target, plan.errorBit);
  // After a failed send the current surface, the slot mark and the ring record are all left as
  // they were.
  if (!NT_SUCCESS(status)) return status;

  // Only whole frames set this, and later rectangle updates and rectangle writes compute their
  // plane destinations from it.
  if (plan.setsCurrent) {
    head.currentSurface.surfaceType = layout.type;
    for (int i = 0; i < 3; ++i) head.currentSurface.planeAddress[i] = layout.address[i];
    head.currentSurface.pitch[0] = layout.pitch[0];
    head.currentSurface.pitch[1] = layout.pitch[1];
  }
  // Marked only after a successful send, with the plan's tag: 0 for whole frames and 1 for region
  // frames.
  if (plan.usesSlot) (void)MarkSlot(adapter, head.headIndex, slot, plan.slotTag);
  if (plan.destination == Destination::Ring) {
    RecordRingBlock(adapter, ringAddress, target.length - kBulkHeaderSize, sequence);
  }
  return STATUS_SUCCESS;
}

// Offsets 16 to 46 of a region frame's descriptor.
void FillRegionFields(uint8_t* descriptor, const DirtyRect& rect, const SurfaceLayout& layout) {
  // A region frame carries the rectangle's position and size, then both pitches, the three plane
  // addresses and the layout's format field.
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
  // With both offsets zero, bytes 36 to 43 keep the zeros from the memset, so no placement is
  // sent.
  if (head.centerOffsetX != 0 || head.centerOffsetY != 0) {
    Put16(descriptor + 36, uint32_t(head.centerOffsetX));
    Put16(descriptor + 38, uint32_t(head.centerOffsetY));
    Put16(descriptor + 40, width);
    Put16(descriptor + 42, height);
  }
}

// An empty rectangle, with right equal to left, is allowed through; only a negative extent is
// refused.
bool RectangleInverted(const DirtyRect& rect) { return rect.right < rect.left || rect.bottom < rect.top; }

// Destination of byte (x, y) of plane 0 for `bytesPerPixel`, as a 32-bit device address.
uint32_t PlaneOffset(uint32_t base, int64_t y, uint32_t pitch, int64_t x, uint32_t bytesPerPixel) {
  // Computed in 64 bits, then cut to the 32-bit address: base 0x200000, y 10, pitch 3840, x 4 and
  // 4 bytes per pixel give 0x200000 + 38400 + 16 = 0x209610.
  return uint32_t(int64_t(base) + y * int64_t(pitch) + x * int64_t(bytesPerPixel));
}

}  // namespace

NTSTATUS SendRegionFrame(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect, uint32_t format) {
  MemoryWritePlan plan;
  // The descriptor command is the target head's accumulated job kind; JPEG goes through the ring
  // and the two raw 4:2:0 formats go into the slot.
  plan.command = target.head->headIndex == 0 ? kJobAccumulatedHead0 : kJobAccumulatedHead1;
  plan.hint = true;
  plan.slotTag = 1;
  switch (format) {
    case kFormatJpeg: plan.destination = Destination::Ring; break;
    case kFormatPlanar420:
    case kFormatSemiPlanar420: plan.destination = Destination::Slot; break;
    default: return STATUS_NOT_SUPPORTED;
  }
  const uint8_t sampling = adapter.sampling;
  return SendMemoryWrite(
      adapter, target, plan,
      [&](uint32_t slotAddress, SurfaceLayout* layout) {
        return RegionSurface(format, sampling, Width(rect), Height(rect), slotAddress, layout);
      },
      [&](uint8_t* descriptor, const SurfaceLayout& layout) { FillRegionFields(descriptor, rect, layout); });
}

NTSTATUS SendFrame(AdapterContext& adapter, const CommandTarget& target, uint32_t width, uint32_t height, uint32_t format) {
  const HeadContext& head = *target.head;
  MemoryWritePlan plan;
  // Tag 0 and setsCurrent together make a whole frame the surface that later rectangle commands
  // for this head draw into.
  plan.command = head.headIndex == 0 ? kJobWholeFrameHead0 : kJobWholeFrameHead1;
  plan.hint = true;
  plan.slotTag = 0;
  plan.setsCurrent = true;
  switch (format) {
    case kFormatJpeg:
    case kFormatClientJpeg:
      plan.destination = Destination::Ring;
      plan.errorBit = error_bits::kJpegFrameSend;
      break;
    case kFormatPlanar420:
    case kFormatSemiPlanar420:
    case kFormatGreenBlueRed420:
      plan.destination = Destination::Slot;
      plan.errorBit = error_bits::kRawFrameSend;
      break;
    case kFormatRaw24:
      plan.destination = Destination::Slot;
      // Raw 24-bit frames send no hint and name no error bit, so a failed send adds nothing to
      // ErrorCode.
      plan.hint = false;
      break;
    default:
      return STATUS_NOT_SUPPORTED;
  }
  const uint8_t sampling = adapter.sampling;
  return SendMemoryWrite(
      adapter, target, plan,
      [&](uint32_t slotAddress, SurfaceLayout* layout) {
        return FrameSurface(format, sampling, width, height, slotAddress, layout);
      },
      [&](uint8_t* descriptor, const SurfaceLayout& layout) {
        FillFrameFields(descriptor, head, width, height, layout);
      });
}

NTSTATUS SendRectangleUpdate(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect) {
  if (RectangleInverted(rect)) return STATUS_INVALID_PARAMETER;
  // Copied, so the layout callback and the field writer both read the same snapshot of the
  // surface.
  const CurrentSurface surface = target.head->currentSurface;
  MemoryWritePlan plan;
  plan.command = kDescriptorRectangleUpdate;
  plan.destination = Destination::Ring;
  plan.usesSlot = false;
  plan.errorBit = error_bits::kJpegRectangleSend;
  // Reports only the current surface's type, so the descriptor's type field matches the surface
  // being updated; with usesSlot false no fit check runs.
  const auto describeCurrent = [&](uint32_t, SurfaceLayout* layout) {
    *layout = SurfaceLayout{};
    layout->type = surface.surfaceType;
    return true;
  };
  return SendMemoryWrite(adapter, target, plan, describeCurrent, [&](uint8_t* descriptor, const SurfaceLayout&) {
    const int64_t x = rect.left;
    const int64_t y = rect.top;
    const uint32_t* a = surface.planeAddress;
    const uint32_t p0 = surface.pitch[0];
    const uint32_t p1 = surface.pitch[1];
    uint32_t d[3] = {0, 0, 0};
    // For example, planar 4:2:0 at x 100, y 50 places plane 0 at a[0] + 50·p0 + 100, and planes 1
    // and 2 at a[i] + 25·p1 + 100.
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
      // A surface type not listed leaves all three destinations at 0.
      default: break;
    }
    Put16(descriptor + 16, Width(rect));
    Put16(descriptor + 18, Height(rect));
    Put16(descriptor + 20, p0);
    Put16(descriptor + 22, p1);
    Put32(descriptor + 24, d[0]);
    Put32(descriptor + 28, d[1]);
    Put32(descriptor + 32, d[2]);
    // The format field is always JPEG, the only format SendJob routes to this function.
    Put32(descriptor + 36, kFormatJpeg);
  });
}

NTSTATUS SendRectangleWrite(AdapterContext& adapter, const CommandTarget& target, const DirtyRect& rect,
                            uint32_t format, const RawGeometry& placement) {
  if (RectangleInverted(rect)) return STATUS_INVALID_PARAMETER;
  if (format != kFormatSemiPlanar420 && format != kFormatGreenBlueRed420 && format != kFormatRaw24) {
    return STATUS_NOT_SUPPORTED;
  }
  // Only the bulk header is written here; the payload after it is the caller's and goes out
  // unchanged.
  if (target.length < kBulkHeaderSize) return STATUS_INVALID_PARAMETER;
  const CurrentSurface& surface = target.head->currentSurface;
  uint32_t destination0;
  uint32_t destination1;
  uint32_t pitch0;
  uint32_t pitch1;
  uint32_t width;
  uint32_t height;
  // Raw 24-bit takes its destinations, pitch and size from the placement rather than the
  // rectangle: two addresses inside plane 0, both using the device pitch.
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
  // Sends no descriptor, takes no slot and leaves the current surface unchanged.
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
  // A head sends only its own accumulated and whole-frame jobs, plus any partial job; head 1, for
  // example, refuses kJobAccumulatedHead0 with STATUS_UNSUCCESSFUL.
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
    // A partial job in JPEG becomes a ring-based rectangle update; any other format becomes a
    // direct rectangle write, which refuses formats it does not handle.
    default:
      if (job.jobFormat == kFormatJpeg) return SendRectangleUpdate(adapter, target, job.jobRect);
      return SendRectangleWrite(adapter, target, job.jobRect, job.jobFormat, job.jobPlacement);
  }
}

}  // namespace driver

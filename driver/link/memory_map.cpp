// The device memory map: surface slots, the command ring and the in-flight queue.
#include "driver/link/memory_map.h"

#include <algorithm>

#include "driver/link/surface_layout.h"
#include "kernel/debug.h"

namespace driver {
namespace {

constexpr uint32_t kRingReserveStandard = 10 * kMebibyte;  // ring of a standard device
constexpr uint32_t kRingReserveWide = 8 * kMebibyte;       // ring beside the fixed wide split
constexpr uint32_t kRingTailGap = 2048;                    // left free after the ring
constexpr uint32_t kSurfaceGap = 1024;                     // between surfaces and ring

uint32_t RoundUp32(uint64_t value) {
  const uint64_t rounded = (value + 31) & ~uint64_t(31);
  return rounded > 0xFFFFFFE0u ? 0xFFFFFFE0u : uint32_t(rounded);
}

uint32_t NextInFlight(uint32_t index) { return (index + 1) % kInFlightEntries; }

bool QueueEmpty(const DeviceMemoryMap& map) REQUIRES(map.inFlightLock) {
  return map.inFlightRead == map.inFlightWrite;
}
bool QueueFull(const DeviceMemoryMap& map) REQUIRES(map.inFlightLock) {
  return NextInFlight(map.inFlightWrite) == map.inFlightRead;
}

// Whether [address, address + length) shares a byte with the oldest unacknowledged block.
bool OverlapsOldest(const DeviceMemoryMap& map, uint32_t address, uint32_t length) REQUIRES(map.inFlightLock) {
  if (QueueEmpty(map)) return false;
  const InFlightEntry& oldest = map.inFlight[map.inFlightRead];
  const uint64_t start = address;
  const uint64_t end = start + length;
  const uint64_t oldestStart = oldest.address;
  const uint64_t oldestEnd = oldestStart + oldest.length;
  return start < oldestEnd && oldestStart < end;
}

void ClearQueue(DeviceMemoryMap& map) REQUIRES(map.inFlightLock) {
  for (InFlightEntry& entry : map.inFlight) entry = InFlightEntry{};
  map.inFlightRead = 0;
  map.inFlightWrite = 0;
}

void ClearLayout(DeviceMemoryMap& map) {
  map.outputs = 0;
  map.surfaceAreaStart = 0;
  map.surfaceAreaEnd = 0;
  map.ringStart = 0;
  map.ringEnd = 0;
  map.nextFree = 0;
  map.lastBlockStart = 0;
  for (SurfaceSet& set : map.sets) set = SurfaceSet{};
}

void SplitInHalves(DeviceMemoryMap& map) {
  const uint32_t half = map.surfaceAreaEnd / 2;
  map.outputs = 2;
  map.sets[0].start = RoundUp32(map.surfaceAreaStart);
  map.sets[0].end = half > kSurfaceGap ? half - kSurfaceGap : 0;
  map.sets[1].start = RoundUp32(half);
  map.sets[1].end = map.surfaceAreaEnd;
}

// Bytes from a placed slot's address to the next slot (or to the set's end for the last one).
uint32_t PlacedSlotBytes(const SurfaceSet& set, uint32_t slot) {
  const uint32_t start = set.slots[slot].address;
  const uint32_t limit = slot + 1 < kSurfaceSlots ? set.slots[slot + 1].address : set.end;
  return limit > start ? limit - start : 0;
}

// The bytes the smallest slot of an initialised set holds.
uint64_t SmallestSlot(const SurfaceSet& set) {
  uint32_t smallest = PlacedSlotBytes(set, 0);
  for (uint32_t slot = 1; slot < kSurfaceSlots; ++slot) smallest = std::min(smallest, PlacedSlotBytes(set, slot));
  return smallest;
}

// Two outputs whose largest modes need `need0` and `need1` bytes a slot: each set gets the share
// of the surface area that its need is of both.
void SplitByNeed(DeviceMemoryMap& map, uint64_t need0, uint64_t need1) {
  const uint64_t start = RoundUp32(map.surfaceAreaStart);
  const uint64_t area = map.surfaceAreaEnd > start ? map.surfaceAreaEnd - start : 0;
  const uint64_t boundary = start + area * need0 / (need0 + need1);
  map.outputs = 2;
  map.sets[0].start = uint32_t(start);
  map.sets[0].end = boundary > start + kSurfaceGap ? uint32_t(boundary - kSurfaceGap) : uint32_t(start);
  map.sets[1].start = RoundUp32(boundary);
  map.sets[1].end = map.surfaceAreaEnd;
}

// The usual split for standard devices: halves, or the fixed wide split with its smaller ring.
void SplitAsUsual(AdapterContext& adapter) {
  DeviceMemoryMap& map = adapter.deviceMemory;
  const bool both = adapter.heads[0].present && adapter.heads[1].present;
  if (both && adapter.heads[0].maxWidth < kWideModeWidth) {
    SplitInHalves(map);
  } else if (both) {
    const bool moveRing = adapter.transferMode != kTransferRaw24;
    const uint32_t size = adapter.deviceMemorySize;
    const uint32_t surfaceEnd = moveRing ? size - kRingReserveWide - kSurfaceGap : map.surfaceAreaEnd;
    if (kWideSplitSecondStart < surfaceEnd) {
      if (moveRing) {
        map.ringStart = size - kRingReserveWide;
        map.ringEnd = size - kRingTailGap;
        map.nextFree = map.ringStart;
        map.surfaceAreaEnd = surfaceEnd;
      }
      map.outputs = 2;
      map.sets[0].start = map.surfaceAreaStart;
      map.sets[0].end = kWideSplitBoundary;
      map.sets[1].start = kWideSplitSecondStart;
      map.sets[1].end = map.surfaceAreaEnd;
    } else {
      // The fixed split lies beyond this device's memory: output 1's set would begin past the
      // surface area. Share it in halves instead.
      kernel::Trace("link", kernel::TraceLevel::Warning,
                    "%u bytes of device memory too small for the wide split; halving it",
                    unsigned(adapter.deviceMemorySize));
      SplitInHalves(map);
    }
  } else {
    map.outputs = 1;
    for (SurfaceSet& set : map.sets) {
      set.start = map.surfaceAreaStart;
      set.end = map.surfaceAreaEnd;
    }
  }
}

// What a slot of the head's set must hold for its largest mode; 0 while that is unknown or the
// output is absent.
uint64_t LargestModeNeed(const AdapterContext& adapter, const HeadContext& head) {
  return head.present ? SlotBytesNeeded(adapter, head.maxWidth, head.maxHeight) : 0;
}

// The candidate address of a ring block, before the in-flight queue is consulted.
NTSTATUS RingCandidate(const DeviceMemoryMap& map, uint32_t length, uint32_t* address) {
  const uint64_t n = length;
  if (uint64_t(map.nextFree) + n <= map.ringEnd) {
    *address = map.nextFree;
    return STATUS_SUCCESS;
  }
  if (uint64_t(map.ringStart) + n <= map.ringEnd && uint64_t(map.ringStart) + n <= map.lastBlockStart) {
    *address = map.ringStart;
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

void RetireUpTo(DeviceMemoryMap& map, uint32_t sequence) REQUIRES(map.inFlightLock) {
  while (!QueueEmpty(map)) {
    InFlightEntry& oldest = map.inFlight[map.inFlightRead];
    // Sequence numbers are compared by their distance, so that the comparison survives the
    // counter wrapping around.
    const int32_t ahead = int32_t(sequence - oldest.tag);
    const bool exact = ahead == 0 && oldest.valid;
    if (!exact && (ahead <= 0 || ahead > int32_t(kInFlightEntries))) break;
    oldest.valid = 0;
    map.inFlightRead = NextInFlight(map.inFlightRead);
    if (exact) break;
  }
}

}  // namespace

// ---- Setting up ---------------------------------------------------------------------------------

void InitializeSurfaceSet(SurfaceSet& set) {
  const uint32_t size = set.end > set.start ? set.end - set.start : 0;
  const uint32_t third = RoundUp32(size / 3);
  set.slots[0] = SurfaceSlot{set.start, 0, 0};
  set.slots[1] = SurfaceSlot{set.start + third, 0, 0};
  set.slots[2] = SurfaceSlot{set.start + 2 * third, 0, 0};
  set.currentSlot = 0;
}

NTSTATUS SetUpStandardMemoryMap(AdapterContext& adapter, uint32_t mebibytes) {
  // The device answers in one byte; anything that would not fit 32-bit addresses is refused too.
  if (mebibytes < kMinDeviceMemoryMiB || mebibytes >= 4096) return STATUS_UNSUCCESSFUL;
  DeviceMemoryMap& map = adapter.deviceMemory;
  ClearLayout(map);
  const uint32_t size = mebibytes * kMebibyte;
  adapter.deviceMemorySize = size;
  if (adapter.transferMode == kTransferRaw24) {
    map.ringStart = size;
    map.ringEnd = size;
  } else {
    map.ringStart = size - kRingReserveStandard;
    map.ringEnd = size - kRingTailGap;
  }
  map.nextFree = map.ringStart;
  map.lastBlockStart = map.ringEnd;
  map.surfaceAreaStart = 0;
  map.surfaceAreaEnd = map.ringStart - kSurfaceGap;
  ResetInFlight(adapter);
  return STATUS_SUCCESS;
}

void SplitSurfaceArea(AdapterContext& adapter) {
  DeviceMemoryMap& map = adapter.deviceMemory;
  SplitAsUsual(adapter);
  for (SurfaceSet& set : map.sets) InitializeSurfaceSet(set);
  const uint64_t need[2] = {LargestModeNeed(adapter, adapter.heads[0]), LargestModeNeed(adapter, adapter.heads[1])};
  const bool usualHolds = SmallestSlot(map.sets[0]) >= need[0] && SmallestSlot(map.sets[1]) >= need[1];
  if (!usualHolds && map.outputs == 2 && need[0] > 0 && need[1] > 0) {
    kernel::Trace("link", kernel::TraceLevel::Info,
                  "surface slots sized for the largest modes: %llu and %llu bytes a slot",
                  static_cast<unsigned long long>(need[0]), static_cast<unsigned long long>(need[1]));
    SplitByNeed(map, need[0], need[1]);
    for (SurfaceSet& set : map.sets) InitializeSurfaceSet(set);
  }
  for (uint32_t output = 0; output < 2; ++output) {
    if (SmallestSlot(map.sets[output]) >= need[output]) continue;
    const HeadContext& head = adapter.heads[output];
    kernel::Trace("link", kernel::TraceLevel::Warning,
                  "output %u: %ux%u needs %llu bytes a surface slot, device memory gives %llu; the mode cannot "
                  "be offered",
                  unsigned(output), head.maxWidth, head.maxHeight, static_cast<unsigned long long>(need[output]),
                  static_cast<unsigned long long>(SmallestSlot(map.sets[output])));
  }
}

bool SurfaceSlotsHold(const AdapterContext& adapter, uint32_t output, uint32_t width, uint32_t height) {
  if (output > 1) return false;
  return SlotBytesNeeded(adapter, width, height) <= SmallestSlot(adapter.deviceMemory.sets[output]);
}

void SetUpSecondKindMemoryMap(AdapterContext& adapter) {
  DeviceMemoryMap& map = adapter.deviceMemory;
  ClearLayout(map);
  adapter.deviceMemorySize = kSecondKindMemorySize;
  map.outputs = 1;
  map.surfaceAreaStart = 0;
  map.surfaceAreaEnd = kSecondKindSurfaceEnd;
  map.ringStart = kSecondKindRingStart;
  map.nextFree = kSecondKindRingStart;
  map.ringEnd = kSecondKindMemorySize - kRingTailGap;
  map.lastBlockStart = map.ringEnd;
  map.sets[0].start = map.surfaceAreaStart;
  map.sets[0].end = map.surfaceAreaEnd;
  for (SurfaceSet& set : map.sets) InitializeSurfaceSet(set);
  ResetInFlight(adapter);
}

// ---- Surface slots ------------------------------------------------------------------------------

NTSTATUS ChooseSlot(AdapterContext& adapter, uint32_t output, uint32_t* slot, uint32_t* address) {
  if (output > 1 || !slot || !address) return STATUS_INVALID_PARAMETER;
  const SurfaceSet& set = adapter.deviceMemory.sets[output];
  for (uint32_t step = 0; step < kSurfaceSlots; ++step) {
    const uint32_t index = (set.currentSlot + step) % kSurfaceSlots;
    if (!set.slots[index].occupied) {
      *slot = index;
      *address = set.slots[index].address;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS MarkSlot(AdapterContext& adapter, uint32_t output, uint32_t slot, uint32_t tag) {
  if (output > 1 || slot >= kSurfaceSlots || tag > 1) return STATUS_INVALID_PARAMETER;
  SurfaceSet& set = adapter.deviceMemory.sets[output];
  if (tag == 0) {
    for (SurfaceSlot& s : set.slots) s.occupied = 0;
  } else {
    for (SurfaceSlot& s : set.slots) {
      if (s.occupied && s.tag == 1) {
        s.occupied = 0;
        break;
      }
    }
  }
  set.slots[slot].occupied = 1;
  set.slots[slot].tag = tag;
  set.currentSlot = uint8_t(slot);
  return STATUS_SUCCESS;
}

uint32_t SlotCapacity(const AdapterContext& adapter, uint32_t output, uint32_t slot) {
  if (output > 1 || slot >= kSurfaceSlots) return 0;
  return PlacedSlotBytes(adapter.deviceMemory.sets[output], slot);
}

// ---- The command ring ---------------------------------------------------------------------------

bool InFlightTrackingOff(const AdapterContext& adapter) {
  return adapter.secondOutPipePresent != 0 || adapter.dispFuncBit3 != 0;
}

NTSTATUS AllocateRingBlock(AdapterContext& adapter, uint32_t length, uint32_t* address) {
  if (!address) return STATUS_INVALID_PARAMETER;
  DeviceMemoryMap& map = adapter.deviceMemory;
  uint32_t candidate = 0;
  const NTSTATUS status = RingCandidate(map, length, &candidate);
  if (!NT_SUCCESS(status)) return status;
  if (!InFlightTrackingOff(adapter)) {
    kernel::SpinLockGuard guard(map.inFlightLock);
    if (QueueFull(map) || OverlapsOldest(map, candidate, length)) return STATUS_INSUFFICIENT_RESOURCES;
  }
  *address = candidate;
  return STATUS_SUCCESS;
}

void RecordRingBlock(AdapterContext& adapter, uint32_t address, uint32_t length, uint32_t sequence) {
  DeviceMemoryMap& map = adapter.deviceMemory;
  map.nextFree = RoundUp32(uint64_t(address) + length);
  map.lastBlockStart = address;
  if (InFlightTrackingOff(adapter)) return;
  kernel::SpinLockGuard guard(map.inFlightLock);
  if (QueueFull(map) || OverlapsOldest(map, address, length)) return;
  // The device may have acknowledged the block before the sender got here; the status reader
  // stores the number before it retires under this lock, so such a block is never left behind.
  if (int32_t(uint32_t(adapter.ackedSequence.load()) - sequence) >= 0) return;
  map.inFlight[map.inFlightWrite] = InFlightEntry{sequence, address, length, 1};
  map.inFlightWrite = NextInFlight(map.inFlightWrite);
}

void ResetInFlight(AdapterContext& adapter) {
  DeviceMemoryMap& map = adapter.deviceMemory;
  kernel::SpinLockGuard guard(map.inFlightLock);
  ClearQueue(map);
}

void ForgetDeviceContents(AdapterContext& adapter) {
  DeviceMemoryMap& map = adapter.deviceMemory;
  ResetInFlight(adapter);
  for (SurfaceSet& set : map.sets) InitializeSurfaceSet(set);
  map.nextFree = map.ringStart;
  map.lastBlockStart = map.ringEnd;
}

void RetireAcknowledged(AdapterContext& adapter, uint32_t sequence) { RetireUpTo(adapter.deviceMemory, sequence); }

uint32_t InFlightCount(AdapterContext& adapter) {
  DeviceMemoryMap& map = adapter.deviceMemory;
  kernel::SpinLockGuard guard(map.inFlightLock);
  return (map.inFlightWrite + kInFlightEntries - map.inFlightRead) % kInFlightEntries;
}

}  // namespace driver

// The map of the adapter's on-board memory: the surface slots of each output, the command ring
// with its blocks, and the in-flight queue of ring blocks the device has not acknowledged yet.
// The records live in AdapterContext::deviceMemory (driver/adapter.h).
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"
#include "kernel/sync.h"

namespace driver {

inline constexpr uint32_t kMebibyte = 1u << 20;
// Smallest on-board memory the driver works with.
inline constexpr uint32_t kMinDeviceMemoryMiB = 20;
// Fixed layout of devices with bulk OUT endpoint 0x04.
inline constexpr uint32_t kSecondKindMemorySize = 100 * kMebibyte;  // 0x6400000
inline constexpr uint32_t kSecondKindSurfaceEnd = 0x2FFFC00;
inline constexpr uint32_t kSecondKindRingStart = 0x3000000;
// Two outputs where output 0 runs modes of this width or wider get a fixed split at
// kWideSplitBoundary and a smaller ring.
inline constexpr uint32_t kWideModeWidth = 2560;
inline constexpr uint32_t kWideSplitBoundary = 0x2500000;
inline constexpr uint32_t kWideSplitSecondStart = 0x2500400;

// ---- Setting up ---------------------------------------------------------------------------------
// All set-up runs at passive level while no thread of the adapter uses the map.

// Step 1 for a standard device whose memory the device reported as `mebibytes`: sets
// deviceMemorySize, the ring (none in transport mode 2) and the surface area, and empties the
// queue. Less than 20 MiB: STATUS_UNSUCCESSFUL and the map stays as it was.
NTSTATUS SetUpStandardMemoryMap(AdapterContext& adapter, uint32_t mebibytes);

// Step 2 for a standard device, once the present outputs and their largest modes (maxWidth and
// maxHeight of each head) are known: shares the surface area between the outputs and
// initialises both surface sets. The usual split is kept whenever every slot holds its output's
// largest mode in every format the adapter may send; otherwise, with two outputs, the area is
// shared in proportion to what their slots need. An output whose largest mode still does not
// fit is traced: such modes are not to be offered (SurfaceSlotsHold).
void SplitSurfaceArea(AdapterContext& adapter);

// Whether every slot of the output's surface set holds a frame of width x height in every format
// the adapter may send, so that a mode of that size can be offered.
bool SurfaceSlotsHold(const AdapterContext& adapter, uint32_t output, uint32_t width, uint32_t height);

// The fixed map of a device with bulk OUT endpoint 0x04: 100 MiB, one output.
void SetUpSecondKindMemoryMap(AdapterContext& adapter);

// Clears a set's occupied flags and tags, places its three slots and makes slot 0 current.
void InitializeSurfaceSet(SurfaceSet& set);

// ---- Surface slots (send thread) ----------------------------------------------------------------

// The first free slot from the output's current one on: STATUS_UNSUCCESSFUL when all three are
// occupied, STATUS_INVALID_PARAMETER for an output other than 0 and 1.
NTSTATUS ChooseSlot(AdapterContext& adapter, uint32_t output, uint32_t* slot, uint32_t* address);

// Marks a sent slot occupied and current. Tag 0 (a frame) frees every other slot of the output;
// tag 1 (a region frame) frees the oldest region frame's slot only.
NTSTATUS MarkSlot(AdapterContext& adapter, uint32_t output, uint32_t slot, uint32_t tag);

// Bytes from the slot's address to the next slot (or to the set's end for the last one); what a
// command written into the slot may hold at most.
uint32_t SlotCapacity(const AdapterContext& adapter, uint32_t output, uint32_t slot);

// ---- The command ring (send thread) -------------------------------------------------------------

// In-flight tracking is off on devices with endpoint 0x04 and when the device's capability word
// asks for it (bit 3).
bool InFlightTrackingOff(const AdapterContext& adapter);

// Where a ring block of `length` bytes can go now, without waiting. STATUS_UNSUCCESSFUL when it
// fits neither before the ring's end nor, from the ring's start, before the last block;
// STATUS_INSUFFICIENT_RESOURCES when it would overwrite the oldest unacknowledged block or the
// queue is full (the caller answers with a stream reset). Does not move nextFree.
NTSTATUS AllocateRingBlock(AdapterContext& adapter, uint32_t length, uint32_t* address)
    EXCLUDES(adapter.deviceMemory.inFlightLock);

// After a block has been sent: moves nextFree past it (to a multiple of 32) and, unless
// tracking is off, records it in the in-flight queue (not when the queue is full, the block
// overlaps the oldest entry, or the device has already acknowledged `sequence`).
void RecordRingBlock(AdapterContext& adapter, uint32_t address, uint32_t length, uint32_t sequence)
    EXCLUDES(adapter.deviceMemory.inFlightLock);

// Empties the in-flight queue (stream reset).
void ResetInFlight(AdapterContext& adapter) EXCLUDES(adapter.deviceMemory.inFlightLock);

// After the device lost its memory (power loss): no block is in flight, every surface slot is
// free with slot 0 current, and the ring starts from its beginning. The layout stays. Passive
// level, while no thread of the adapter uses the map.
void ForgetDeviceContents(AdapterContext& adapter) EXCLUDES(adapter.deviceMemory.inFlightLock);

// Retires the acknowledged entries up to `sequence`, oldest first: stops at an entry numbered
// `sequence` or later, and retires nothing when `sequence` lies more than 10 ahead of the oldest
// entry. Any level up to dispatch.
void RetireAcknowledged(AdapterContext& adapter, uint32_t sequence) REQUIRES(adapter.deviceMemory.inFlightLock);

// Entries in the in-flight queue now.
uint32_t InFlightCount(AdapterContext& adapter) EXCLUDES(adapter.deviceMemory.inFlightLock);

}  // namespace driver

// Where a frame lies in a surface slot of device memory: the type, plane addresses and pitches
// that each payload format is decoded or stored into, and how far into the slot the device
// writes. The command builders describe surfaces with it; the memory map sizes slots with it.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "driver/link/command_builders.h"

namespace driver {

// What a frame descriptor says about the surface it fills, and the first byte past it.
struct SurfaceLayout {
  uint32_t type = 0;
  uint32_t address[3] = {0, 0, 0};
  uint32_t pitch[2] = {0, 0};
  uint32_t formatField = 0;
  uint64_t end = 0;  // one past the last byte the device writes for this surface
};

// Raw surfaces written into a slot keep their frame descriptor in the slot's first bytes.
inline constexpr uint32_t kSlotDescriptorRoom = kFrameDescriptorSize;

// The surface of a whole frame (job kinds 3 and 4) of width x height in format 13, 21, 4, 6, 20
// or 9, in the slot at `slotAddress`. `sampling` is the adapter's JPEG sampling code. False for
// any other format.
bool FrameSurface(uint32_t format, uint8_t sampling, uint32_t width, uint32_t height, uint32_t slotAddress,
                  SurfaceLayout* layout);

// The surface of a region frame (job kinds 1 and 2) of width x height in format 13, 4 or 6.
bool RegionSurface(uint32_t format, uint8_t sampling, uint32_t width, uint32_t height, uint32_t slotAddress,
                   SurfaceLayout* layout);

// The bytes a surface slot must hold so that every frame and region frame this adapter may send
// for a mode of width x height fits it, by the adapter's transport mode, vendor version, JPEG
// sampling and idle-refresh switch. A client's own JPEG is not counted: its frames are checked
// one by one when they are sent.
uint64_t SlotBytesNeeded(const AdapterContext& adapter, uint32_t width, uint32_t height);

}  // namespace driver

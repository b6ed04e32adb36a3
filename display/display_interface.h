// The display side's own copy of what a head's display interface holds: the record's layout, the
// entry points' slots and types, the callback codes the adapter sends to a display object, and
// the records passed to entry points (mode request, cursor request). Kept apart from the
// driver's, so that a misreading on one side shows as a failure rather than hiding on both.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "display/control_codes.h"
#include "display/records.h"

namespace display {

// ---- The record IOCTL_UD_GET_DISPLAY_INTERFACE answers ----------------------------------------
// Addresses are pointer-sized on this host: context, version, table size, 32 zero bytes, table.
inline constexpr size_t kInterfaceVersionOffset = kAddressFieldBytes;
inline constexpr size_t kInterfaceTableSizeOffset = kAddressFieldBytes + 4;
inline constexpr size_t kInterfaceTableOffset = kAddressFieldBytes + 8 + 32;
inline constexpr uint32_t kDisplayInterfaceVersion = 0x00010001;
inline constexpr size_t kInterfaceRequestBytes = 36;
inline constexpr uint32_t kHeadTagBase = 0xF000;  // the channel tag of head n is 0xF000 | n

struct DisplayInterface {
  uintptr_t context = 0;
  uint32_t version = 0;
  uint32_t tableBytes = 0;
  uintptr_t entries[kDisplayInterfaceEntryCount] = {};
};
// The request's input: the kind of table (0 extended, 1 mirror) and the head's tag.
std::array<uint8_t, kInterfaceRequestBytes> EncodeInterfaceRequest(uint32_t head, bool mirror);
std::optional<DisplayInterface> DecodeDisplayInterface(std::span<const uint8_t> bytes);

// ---- Slots and their types ----------------------------------------------------------------------
namespace slot {
inline constexpr size_t kSetModeFromRecord = 0;
inline constexpr size_t kSetFrameBuffer = 3;
inline constexpr size_t kReleaseFrameBuffer = 4;
inline constexpr size_t kAddDirtyRect = 5;
inline constexpr size_t kRegisterObject = 6;
inline constexpr size_t kGetObjectKind = 8;
inline constexpr size_t kEnableOutput = 12;
inline constexpr size_t kGetEdid = 15;
inline constexpr size_t kSetCursor = 18;
inline constexpr size_t kQueryOrSet = 19;
inline constexpr size_t kSetMode = 20;
}  // namespace slot

using ObjectCallback = uint8_t (*)(void* object, uint32_t code, void* data);
using SetModeFromRecordFn = uint8_t (*)(void* context, const uint8_t* modeRecord, uint32_t rotation);
using SetFrameBufferFn = uint8_t (*)(void* context, uint8_t* buffer, uint32_t pitch, uint32_t height, uint32_t width,
                                     uint32_t bitsPerPixel);
using ReleaseFrameBufferFn = uint8_t (*)(void* context);
using AddDirtyRectFn = void (*)(void* context, const int32_t* rect);
using RegisterObjectFn = uint8_t (*)(void* context, void* object, ObjectCallback callback, uintptr_t unused);
using GetObjectKindFn = uint32_t (*)(void* context);
using EnableOutputFn = uint8_t (*)(void* context, uint32_t on);
using GetEdidFn = uint8_t (*)(void* context, uint8_t* buffer);
using SetCursorFn = uint8_t (*)(void* context, const void* cursorRequest);
using QueryOrSetFn = uint8_t (*)(void* context, uint32_t flags, uint32_t* value, uint8_t* buffer);
using SetModeFn = uint8_t (*)(void* context, const uint8_t* modeRequest, const void* unused,
                              const uint32_t* rotationPair);

// QueryOrSet flags.
namespace query {
inline constexpr uint32_t kReadRotation = 0x1;
inline constexpr uint32_t kWriteRotation = 0x2;
inline constexpr uint32_t kReadObjectKind = 0x4;
inline constexpr uint32_t kWriteObjectKind = 0x8;
inline constexpr uint32_t kModeList = 0x20;
inline constexpr uint32_t kEdid = 0x200;
inline constexpr uint32_t kMonitorLimits = 0x800;
}  // namespace query

// ---- Callback codes the adapter sends to a display object ----------------------------------------
namespace code {
inline constexpr uint32_t kRemoved = 10;
inline constexpr uint32_t kFullPower = 11;
inline constexpr uint32_t kLowPower = 13;
inline constexpr uint32_t kSurpriseRemoved = 14;
inline constexpr uint32_t kStopping = 16;
inline constexpr uint32_t kCancelled = 19;
inline constexpr uint32_t kRotationChanged = 21;  // data: u32 rotation
inline constexpr uint32_t kObjectKindChanged = 22;  // data: u32 kind
inline constexpr uint32_t kLockFrameBuffer = 30;
inline constexpr uint32_t kUnlockFrameBuffer = 31;
}  // namespace code

// ---- Records handed to entry points -------------------------------------------------------------
// The mode request SetMode takes is the record of records.h (EncodeModeRequest).

// The cursor request SetCursor takes, in memory as the adapter reads it on this host.
struct CursorRequest {
  uint32_t flags = 0;  // bit 0 new shape, bit 1 move and show, bit 2 hide
  uint32_t shapeType = 0;  // 1 monochrome, 2 colour with mask, 4 colour with alpha
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  const uint8_t* mask = nullptr;
  uint32_t maskFormat = 0;  // 1
  int32_t maskPitch = 0;
  const uint8_t* color = nullptr;
  uint32_t colorFormat = 0;  // 6
  int32_t colorPitch = 0;
};
namespace cursor_flag {
inline constexpr uint32_t kNewShape = 0x1;
inline constexpr uint32_t kMove = 0x2;
inline constexpr uint32_t kHide = 0x4;
}  // namespace cursor_flag
// Shape types and the one plane format of each plane.
namespace cursor_shape {
inline constexpr uint32_t kMonochrome = 1;     // AND plane in `mask`, XOR plane in `color`
inline constexpr uint32_t kColorWithMask = 2;  // 32-bit colour with a 1-bit mask
inline constexpr uint32_t kColorWithAlpha = 4;
inline constexpr uint32_t kMaskFormat = 1;
inline constexpr uint32_t kColorFormat = 6;
}  // namespace cursor_shape

}  // namespace display

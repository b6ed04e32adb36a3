// The display interface a kernel-mode display driver asks a head for: a context and a table of
// entry points it calls directly (set a mode, register its frame buffer and its display object,
// report changed rectangles, pass the cursor, query and set head state), one table for objects
// of the extended kind and one for the mirror kind.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "driver/client/control_handlers.h"

namespace driver {

// Entry-point slots of the table; the others hold constants or nothing.
namespace display_entry {
inline constexpr uint32_t kSetModeFromRecord = 0;
inline constexpr uint32_t kSetFrameBuffer = 3;
inline constexpr uint32_t kReleaseFrameBuffer = 4;
inline constexpr uint32_t kAddDirtyRect = 5;
inline constexpr uint32_t kRegisterObject = 6;
inline constexpr uint32_t kAlwaysTrue = 7;
inline constexpr uint32_t kGetObjectKind = 8;
inline constexpr uint32_t kEnableOutput = 12;
inline constexpr uint32_t kGetEdid = 15;
inline constexpr uint32_t kKindConstant = 16;  // false in the extended table, true in the mirror one
inline constexpr uint32_t kAlwaysTrueToo = 17;
inline constexpr uint32_t kSetCursor = 18;
inline constexpr uint32_t kQueryOrSet = 19;
inline constexpr uint32_t kSetMode = 20;
}  // namespace display_entry

// The entry points' types on this host. Every one takes the record's context first; results are
// booleans (non-zero true) except GetObjectKind's.
using SetModeFromRecordEntry = uint8_t (*)(void* context, const uint8_t* modeRecord, uint32_t rotation);
using NoOperationEntry = uint8_t (*)(void* context, uintptr_t ignored);
using SetFrameBufferEntry = uint8_t (*)(void* context, uint8_t* buffer, uint32_t pitch, uint32_t height,
                                        uint32_t width, uint32_t bitsPerPixel);
using ReleaseFrameBufferEntry = uint8_t (*)(void* context);
using AddDirtyRectEntry = void (*)(void* context, const int32_t* rect);  // left, top, right, bottom
using RegisterObjectEntry = uint8_t (*)(void* context, void* object, DisplayObjectCallback callback,
                                        uintptr_t ignored);
using ConstantEntry = uint8_t (*)(void* context);
using GetObjectKindEntry = uint32_t (*)(void* context);
using EnableOutputEntry = uint8_t (*)(void* context, uint32_t on);
using GetEdidEntry = uint8_t (*)(void* context, uint8_t* buffer);  // at least 128 bytes
using KindConstantEntry = uint8_t (*)(void* context, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using SetCursorEntry = uint8_t (*)(void* context, const void* cursorRequest);
using QueryOrSetEntry = uint8_t (*)(void* context, uint32_t flags, uint32_t* value, uint8_t* buffer);
// modeRequest: the 16-byte mode request; rotationPair: two u32, the second the rotation.
using SetModeEntry = uint8_t (*)(void* context, const uint8_t* modeRequest, const void* ignored,
                                 const uint32_t* rotationPair);

// QueryOrSet flags, tested in this order.
namespace query_or_set {
inline constexpr uint32_t kReadRotation = 1u << 0;
inline constexpr uint32_t kWriteRotation = 1u << 1;
inline constexpr uint32_t kReadObjectKind = 1u << 2;
inline constexpr uint32_t kWriteObjectKind = 1u << 3;
inline constexpr uint32_t kModeList = 1u << 5;
inline constexpr uint32_t kEdid = 1u << 9;
inline constexpr uint32_t kNothing = 1u << 10;
inline constexpr uint32_t kMonitorLimits = 1u << 11;  // extended table only
}  // namespace query_or_set

// Fills `record` with the head's context and the table of the extended kind (mirror false) or
// of the mirror kind.
void BuildDisplayInterface(HeadContext& head, bool mirror, DisplayInterfaceRecord* record);

// IOCTL_UD_GET_DISPLAY_INTERFACE: input u32 at 4 selects the table (0 extended), the head comes
// from the tag at 8 (checked by the dispatcher); answers the record.
NTSTATUS GetDisplayInterfaceRequest(ControlCall& call);

}  // namespace driver

// Setting a head's display mode: choosing an entry of its mode list for what the display side
// asks, programming the device's timing and switching the output on, and the head geometry the
// update thread and the cursor work with (frame size and pitch, rotation, visible rectangle,
// centring of a smaller frame, clipping of a larger one).
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// What the display side asks for (a 16-byte record of four u32 on the wire).
struct ModeRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t refresh = 0;
};
inline constexpr uint32_t kModeRequestBytes = 16;
inline constexpr uint32_t kLargestModeSide = 8192;
// Modes wider than this are sent as raw 4:2:0: a JPEG of such a frame takes too long to encode.
inline constexpr uint32_t kSlowEncodeWidth = 2048;

// Reads the record from its wire bytes (at least kModeRequestBytes).
ModeRequest DecodeModeRequest(const uint8_t* bytes);

// The list entry chosen for a request, with clipToVisible's new value; false when no usable
// entry has the requested depth.
struct ModeChoice {
  ModeRecord mode;
  bool clip = false;
};
bool SelectMode(HeadContext& head, const ModeRequest& request, ModeChoice* choice) EXCLUDES(head.edidMutex);

// Stops the head's output, chooses a mode and applies it with `rotation` (0 to 3). False, with
// nothing changed, for a size outside 1..8192, a depth other than 16, 24 and 32 or a rotation
// above 3; false after the stop when no usable mode has the depth. A failed timing send or output
// switch-on is not reported: the geometry is applied all the same. Takes the head's registration
// mutex. Passive level; not with the head's thread mutex, head mutex or EDID mutex held.
bool ChangeMode(HeadContext& head, const ModeRequest& request, uint32_t rotation);

// Sends the mode's timing record and switches the output on; false when the device is not
// started or either request fails.
bool ProgramMode(HeadContext& head, const ModeRecord& mode) EXCLUDES(head.edidMutex);

// Stores the visible rectangle and its place on the device (by rotation, or by mirror mode when
// not rotated) under regionLock.
void SetVisibleRect(HeadContext& head, const DirtyRect& visible) EXCLUDES(head.regionLock);

}  // namespace driver

// How close what a monitor shows is to the frame buffer it came from, shared by `nivra show` and
// the stress harness: the PSNR over the part of the frame the monitor shows, the floor each
// payload format must reach, and whether the cursor's arrow is drawn where it was moved.
#pragma once
#include <cstdint>

#include "device/picture.h"
#include "driver/adapter.h"
#include "tools/nivra/scene.h"
#include "tools/nivra/session.h"

namespace nivra {

// Lowest PSNR in dB a picture sent in `transferMode` at JPEG `quality` must reach on the desktop
// nivra draws (infinity: exact).
double FormatFloor(int8_t transferMode, uint8_t quality);

// Over the part of the frame the monitor shows: all of a frame centred in a larger mode, the
// top-left of one clipped to a smaller mode. Pixels inside `skipped` (frame coordinates; the
// cursor's square) are left out. Infinity when identical.
double Psnr(const device::Picture& shown, const Canvas& frame, const HeadMode& mode,
            const driver::DirtyRect& skipped = {});

// Where the cursor's image lies on an output: its top-left corner in frame pixels.
struct CursorSpot {
  int32_t x = 0;
  int32_t y = 0;
};

// The arrow's opaque pixels that the monitor does not show as the arrow (0 when it is drawn).
uint32_t ArrowPixelsAmiss(const device::Picture& shown, const HeadMode& mode, const CursorSpot& spot);

// The square the arrow covers at `spot`, in frame coordinates.
driver::DirtyRect ArrowSquare(const CursorSpot& spot);

}  // namespace nivra

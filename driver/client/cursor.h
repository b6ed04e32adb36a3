// The device-drawn cursor of a head: the shapes kept in the device's numbered slots, the position
// a requested frame position becomes on the monitor, panning of a frame larger than the mode, and
// the cursor thread that turns pending changes into the device's cursor requests.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "driver/client/control_handlers.h"
#include "driver/pipeline/cursor_image.h"
#include "kernel/annotations.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "kernel/sync.h"

namespace driver {

// What the display side asks of the cursor (IOCTL_UD_SET_CURSOR, or the display interface's
// SetCursor). Planes are read only while UpdateCursor runs.
struct CursorRequest {
  uint32_t flags = 0;      // kCursorRequest* bits
  uint32_t shapeType = 0;  // CursorShapeType
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;  // the image's top-left corner in frame-buffer pixels
  int32_t y = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  const uint8_t* mask = nullptr;
  uint32_t maskFormat = 0;
  int32_t maskPitch = 0;
  const uint8_t* color = nullptr;
  uint32_t colorFormat = 0;
  int32_t colorPitch = 0;
};

inline constexpr uint32_t kCursorRequestShape = 1;
inline constexpr uint32_t kCursorRequestMove = 2;  // and show
inline constexpr uint32_t kCursorRequestHide = 4;

// HeadContext::cursorPending bits.
inline constexpr uint32_t kCursorPendingShape = 1;
inline constexpr uint32_t kCursorPendingShow = 2;
inline constexpr uint32_t kCursorPendingHide = 4;
inline constexpr uint32_t kCursorPendingMove = 8;

inline constexpr uint32_t kCursorStateSlots = 10;
// Head 0 owns device slots 0-4 and head 1 slots 5-9: a head never uses more than five.
inline constexpr uint8_t kCursorSlotsPerHead = 5;
inline constexpr uint8_t kNoCursorSlot = 255;
inline constexpr uint32_t kForgottenSlotKind = 0x80000000u;  // matches no image
inline constexpr uint16_t kDefaultCursorPieceBytes = 512;
inline constexpr uint32_t kCursorThreadWaitMs = 3000;
inline constexpr int32_t kCursorPanMargin = 100;

inline constexpr kernel::PoolTag kTagCursor("hwc ");
inline constexpr kernel::PoolTag kTagCursorSecondKind("SHAP");

// One image as a device slot holds it.
struct CursorSlot {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  uint32_t imageLength = 0;  // bytes of pixels behind the 8-byte header
  uint32_t bufferSize = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  uint8_t* buffer = nullptr;  // header then pixels; non-paged pool with bufferTag
  uint8_t* pixels = nullptr;  // buffer + 8
  kernel::PoolTag bufferTag{"hwc "};
  uint32_t kind = kForgottenSlotKind;
  uint8_t onDevice = 0;  // the device holds exactly this image in the slot
};

// One per head (non-paged pool, "hwc "). The image and the slots' contents are written under
// imageMutex; what the caller's requests and the cursor thread exchange (visibility, positions,
// the slot shown) is under the head's cursorLock.
struct CursorState {
  HeadContext* head = nullptr;
  CursorSlot slots[kCursorStateSlots];  // only the first slotCount are used
  int32_t devicePosX GUARDED_BY(head->cursorLock) = 0;
  int32_t devicePosY GUARDED_BY(head->cursorLock) = 0;
  int32_t framePosX GUARDED_BY(head->cursorLock) = 0;
  int32_t framePosY GUARDED_BY(head->cursorLock) = 0;
  int32_t limitX GUARDED_BY(head->cursorLock) = 0;
  int32_t limitY GUARDED_BY(head->cursorLock) = 0;
  uint8_t visible GUARDED_BY(head->cursorLock) = 0;
  // The slot shown or to be shown; kNoCursorSlot when none is fully on the device.
  uint8_t currentSlot GUARDED_BY(head->cursorLock) = kNoCursorSlot;
  // Size and hotspot of the image a position is computed for: the current slot's, else the last
  // shape's hotspot and 128 x 128.
  uint32_t shownWidth GUARDED_BY(head->cursorLock) = kCursorImageMaxSide;
  uint32_t shownHeight GUARDED_BY(head->cursorLock) = kCursorImageMaxSide;
  int32_t hotspotX GUARDED_BY(head->cursorLock) = 0;
  int32_t hotspotY GUARDED_BY(head->cursorLock) = 0;
  uint8_t replaceSlot = 0;  // cursor thread, or with the thread stopped
  kernel::Mutex imageMutex;
  CursorImage image GUARDED_BY(imageMutex);
  uint8_t imageReady GUARDED_BY(imageMutex) = 0;  // a shape has been converted
  uint8_t firstSlotNumber = 0;
  uint8_t slotCount = 1;
  uint16_t pieceBytes = kDefaultCursorPieceBytes;  // largest upload piece on the control pipe
};

// What SelectSlot found for the image.
enum class SlotChoice { None, Found, NeedsUpload };

// The head's cursor state: slotCount clamped to 1..5, pieceBytes 0 meaning 512. Null when the
// record cannot be allocated; the head then has no cursor and every cursor call does nothing.
CursorState* CreateCursorState(HeadContext& head, uint8_t slotCount, uint8_t firstSlotNumber,
                               uint16_t pieceBytes);
// Frees the slots' buffers (each with its own tag), the image and the record. Threads stopped.
void FreeCursorState(CursorState* state);

// The cursor update. Passive level; any thread. Always true.
bool UpdateCursor(HeadContext& head, const CursorRequest& request);
// A requested image top-left in frame pixels: hides the cursor off the frame, otherwise computes
// the device position (panning a clipped frame) and has the cursor thread show or move it.
void MoveCursor(HeadContext& head, int32_t x, int32_t y);
// Moves the visible part of a frame larger than the mode so that (x, y) and a margin lie inside
// it; a change posts a whole frame. Takes registrationMutex. Passive level.
void PanToCursor(HeadContext& head, int32_t x, int32_t y);
// Picks the slot for the current image into *chosen: one that already holds it (Found), or one
// that takes a copy of it to be uploaded (NeedsUpload); None when no image or no buffer. The
// first kind keeps identical shapes apart by comparing pixels; the second kind always replaces.
// Cursor thread (or threads stopped).
SlotChoice SelectSlot(CursorState& state, uint8_t* chosen) REQUIRES(state.imageMutex);

// Where the device draws an image of width x height whose top-left lies at frame pixel (x, y):
// turned or mirrored as the head is, centred in a larger mode, relative to the shown part of a
// clipped frame. Takes regionLock.
struct CursorPoint {
  int32_t x = 0;
  int32_t y = 0;
};
CursorPoint DevicePosition(HeadContext& head, int32_t x, int32_t y, uint32_t width, uint32_t height)
    EXCLUDES(head.regionLock);

// Mode setting and resume: nothing is shown until the next move, and with `forget` no slot
// counts as uploaded (the device lost them). A converted shape is uploaded again by the next
// show. Passive level.
void ResetCursorSlots(HeadContext& head, bool forget);
// The hide request for the slot shown (slot 0's number when none). Threads stopped.
void HideDeviceCursor(HeadContext& head);
void SetCursorLimits(HeadContext& head, uint32_t limitX, uint32_t limitY);

// The cursor thread of a head; started by StartHeadThreads with threadRunning set, ended by
// stopEvent. Null cursorThread and false when it cannot be created.
bool StartCursorThread(HeadContext& head);

// IOCTL_UD_SET_CURSOR: input of 40 bytes or more (flags, type, width, height, x, y, hotspot x
// and y; i16 colour pitch at 32, i16 mask pitch at 34, u32 colour offset from byte 40 at 36;
// shape data from 40). Refused while an extended-kind display object is registered, for a shape
// flag with other flags, a type other than 1, 2 and 4, planes outside the input and negative
// mask pitches.
NTSTATUS SetCursorRequest(ControlCall& call);
inline constexpr uint32_t kSetCursorHeaderBytes = 40;

}  // namespace driver

// The cursor state of a head and the caller's side of the cursor: shapes converted into the
// image, positions turned into device positions (with panning of a clipped frame), the slot
// choice, the resets of mode setting and resume, and the IOCTL_UD_SET_CURSOR request.
#include "driver/client/cursor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/client/display_objects.h"
#include "driver/client/mode_setting.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/region_queue.h"
#include "usb/wire.h"

namespace driver {
namespace {

bool QuarterTurn(int32_t rotation) { return rotation == 1 || rotation == 3; }

void AdvanceReplaceSlot(CursorState& state) {
  // With two or more slots slot 0 is never overwritten once all are in use: the first shape a
  // desktop sets is the arrow, which comes back most often.
  if (state.replaceSlot < 2) {
    state.replaceSlot = uint8_t(state.slotCount - 1);
  } else {
    --state.replaceSlot;
  }
}

// The slot's buffer, allocated zeroed on first use with the tag its device kind uses.
bool EnsureSlotBuffer(CursorSlot& slot, uint32_t bytes, kernel::PoolTag tag) {
  if (slot.buffer != nullptr && slot.bufferSize >= bytes) return true;
  if (slot.buffer != nullptr) kernel::FreePool(slot.buffer, slot.bufferTag);
  slot.buffer = nullptr;
  slot.pixels = nullptr;
  slot.bufferSize = 0;
  void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, bytes, tag, kernel::PoolFlags::Zeroed);
  if (block == nullptr) return false;
  slot.buffer = static_cast<uint8_t*>(block);
  slot.pixels = slot.buffer + kCursorImageHeaderBytes;
  slot.bufferSize = bytes;
  slot.bufferTag = tag;
  return true;
}

void CopyImageIntoSlot(CursorSlot& slot, const CursorImage& image) {
  std::memcpy(slot.pixels, image.buffer + kCursorImageHeaderBytes, image.byteLength);
  std::memcpy(slot.buffer, image.buffer, kCursorImageHeaderBytes);
  slot.width = image.width;
  slot.height = image.height;
  slot.pitch = image.pitch;
  slot.imageLength = image.byteLength;
  slot.hotspotX = image.hotspotX;
  slot.hotspotY = image.hotspotY;
  slot.kind = image.kind;
  slot.onDevice = 0;  // until its upload succeeds
}

bool SameImage(const CursorSlot& slot, const CursorImage& image) {
  return slot.kind == image.kind && slot.imageLength == image.byteLength &&
         std::memcmp(slot.pixels, image.buffer + kCursorImageHeaderBytes, image.byteLength) == 0;
}

// Marks the cursor hidden and has the thread send the hide; caller holds cursorLock.
void HideLocked(CursorState& state) REQUIRES(state.head->cursorLock) {
  if (state.visible == 0) return;
  state.head->cursorPending = (state.head->cursorPending & ~kCursorPendingShow) | kCursorPendingHide;
  state.visible = 0;
  state.head->cursorEvent.Set();
}

}  // namespace

CursorPoint DevicePosition(HeadContext& head, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  const int32_t frameW = int32_t(head.frameWidth);
  const int32_t frameH = int32_t(head.frameHeight);
  const int32_t w = int32_t(width);
  const int32_t h = int32_t(height);
  CursorPoint p{x, y};
  switch (head.rotation.load()) {
    case 1:
      p = {frameH - y - h, x};
      break;
    case 2:
      p = {frameW - x - w, frameH - y - h};
      break;
    case 3:
      p = {y, frameW - x - w};
      break;
    default:
      if (head.mirrorMode == 2) p = {frameW - x - w, y};
      if (head.mirrorMode == 3) p = {x, frameH - y - h};
      break;
  }
  p.x += head.centerOffsetX;
  p.y += head.centerOffsetY;
  if (head.clipToVisible != 0) {
    DirtyRect device;
    {
      kernel::SpinLockGuard guard(head.regionLock);
      device = head.deviceRect;
    }
    p.x -= device.left;
    p.y -= device.top;
  }
  return p;
}

CursorState* CreateCursorState(HeadContext& head, uint8_t slotCount, uint8_t firstSlotNumber, uint16_t pieceBytes) {
  void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(CursorState), kTagCursor,
                                     kernel::PoolFlags::Zeroed);
  if (block == nullptr) return nullptr;
  auto* state = new (block) CursorState();
  state->head = &head;
  state->slotCount = std::clamp<uint8_t>(slotCount, 1, kCursorSlotsPerHead);
  state->firstSlotNumber = firstSlotNumber;
  state->pieceBytes = pieceBytes != 0 ? pieceBytes : kDefaultCursorPieceBytes;
  state->replaceSlot = uint8_t(state->slotCount - 1);
  return state;
}

void FreeCursorState(CursorState* state) {
  if (state == nullptr) return;
  for (CursorSlot& slot : state->slots) {
    if (slot.buffer != nullptr) kernel::FreePool(slot.buffer, slot.bufferTag);
    slot.buffer = nullptr;
  }
  {
    kernel::MutexGuard guard(state->imageMutex);
    FreeCursorImage(state->image);
  }
  state->~CursorState();
  kernel::FreePool(state, kTagCursor);
}

bool UpdateCursor(HeadContext& head, const CursorRequest& request) {
  CursorState* state = head.cursorState;
  if (state == nullptr) return true;
  if (request.flags & kCursorRequestShape) {
    // The vendor request of the same name hides the record's name here.
    const struct CursorShape shape{.type = request.shapeType,
                                   .width = request.width,
                                   .height = request.height,
                                   .hotspotX = request.hotspotX,
                                   .hotspotY = request.hotspotY,
                                   .mask = request.mask,
                                   .maskFormat = request.maskFormat,
                                   .maskPitch = request.maskPitch,
                                   .color = request.color,
                                   .colorFormat = request.colorFormat,
                                   .colorPitch = request.colorPitch};
    bool converted = false;
    {
      kernel::MutexGuard guard(state->imageMutex);
      converted = NT_SUCCESS(ConvertCursorShape(state->image, shape, head.rotation, head.mirrorMode));
      if (converted) state->imageReady = 1;
    }
    kernel::SpinLockGuard guard(state->head->cursorLock);
    if (converted) {
      state->hotspotX = request.hotspotX;
      state->hotspotY = request.hotspotY;
    }
    state->head->cursorPending |= kCursorPendingShape;
    if (state->visible != 0) state->head->cursorEvent.Set();
  }
  if (request.flags & kCursorRequestMove) MoveCursor(head, request.x, request.y);
  if (request.flags & kCursorRequestHide) {
    kernel::SpinLockGuard guard(state->head->cursorLock);
    HideLocked(*state);
  }
  return true;
}

void MoveCursor(HeadContext& head, int32_t x, int32_t y) {
  CursorState* state = head.cursorState;
  if (state == nullptr) return;
  uint32_t width, height;
  {
    kernel::SpinLockGuard guard(state->head->cursorLock);
    if (int64_t(x) + state->hotspotX < 0 || int64_t(y) + state->hotspotY < 0 || x > state->limitX ||
        y > state->limitY) {
      HideLocked(*state);
      return;
    }
    width = state->shownWidth;
    height = state->shownHeight;
  }
  if (head.clipToVisible != 0) PanToCursor(head, x, y);
  const CursorPoint device = DevicePosition(head, x, y, width, height);

  kernel::SpinLockGuard guard(state->head->cursorLock);
  const bool moved = device.x != state->devicePosX || device.y != state->devicePosY;
  state->framePosX = x;
  state->framePosY = y;
  state->devicePosX = device.x;
  state->devicePosY = device.y;
  if (state->visible == 0) {
    state->head->cursorPending =
        (state->head->cursorPending & ~kCursorPendingHide) | kCursorPendingShow | kCursorPendingMove;
    state->visible = 1;
    state->head->cursorEvent.Set();
  } else if (state->currentSlot < state->slotCount && moved) {
    state->head->cursorPending |= kCursorPendingMove;
    state->head->cursorEvent.Set();
  }
}

void PanToCursor(HeadContext& head, int32_t x, int32_t y) {
  kernel::MutexGuard registration(head.registrationMutex);
  const int32_t frameW = int32_t(head.frameWidth);
  const int32_t frameH = int32_t(head.frameHeight);
  const int32_t x0 = std::max(x - kCursorPanMargin, 0);
  const int32_t x1 = std::min(x + kCursorPanMargin, frameW);
  const int32_t y0 = std::max(y - kCursorPanMargin, 0);
  const int32_t y1 = std::min(y + kCursorPanMargin, frameH);
  const bool turned = QuarterTurn(head.rotation);
  const int32_t visibleW = int32_t(turned ? head.modeHeight : head.modeWidth);
  const int32_t visibleH = int32_t(turned ? head.modeWidth : head.modeHeight);
  DirtyRect visible;
  {
    kernel::SpinLockGuard guard(head.regionLock);
    visible = head.visibleRect;
  }
  bool changed = false;
  if (visibleW < frameW) {
    if (x0 < visible.left) {
      visible.left = x0;
      visible.right = x0 + visibleW;
      changed = true;
    } else if (visible.right < x1) {
      visible.left = x1 - visibleW;
      visible.right = x1;
      changed = true;
    }
  }
  if (visibleH < frameH) {
    if (y0 < visible.top) {
      visible.top = y0;
      visible.bottom = y0 + visibleH;
      changed = true;
    } else if (visible.bottom < y1) {
      visible.top = y1 - visibleH;
      visible.bottom = y1;
      changed = true;
    }
  }
  if (!changed) return;
  SetVisibleRect(head, visible);
  (void)PostWholeFrame(head);
}

SlotChoice SelectSlot(CursorState& state, uint8_t* chosen) {
  if (state.image.buffer == nullptr || state.imageReady == 0) return SlotChoice::None;
  const bool secondKind = state.head->adapter != nullptr && state.head->adapter->secondOutPipePresent != 0;
  const uint32_t bytes = kCursorImageBufferBytes;
  int taken = -1;
  if (secondKind) {
    taken = state.replaceSlot;
    AdvanceReplaceSlot(state);
    if (!EnsureSlotBuffer(state.slots[taken], bytes, kTagCursorSecondKind)) return SlotChoice::None;
  } else {
    for (int i = 0; i < state.slotCount && taken < 0; ++i) {
      CursorSlot& slot = state.slots[i];
      if (slot.buffer == nullptr) {
        if (!EnsureSlotBuffer(slot, bytes, kTagCursor)) return SlotChoice::None;
        taken = i;
      } else if (slot.onDevice == 0) {
        taken = i;
      } else if (state.slotCount > 1 && SameImage(slot, state.image)) {
        *chosen = uint8_t(i);
        return SlotChoice::Found;
      }
    }
    if (taken < 0) {
      taken = state.replaceSlot;
      AdvanceReplaceSlot(state);
    }
  }
  CopyImageIntoSlot(state.slots[taken], state.image);
  *chosen = uint8_t(taken);
  return SlotChoice::NeedsUpload;
}

void ResetCursorSlots(HeadContext& head, bool forget) {
  CursorState* state = head.cursorState;
  if (state == nullptr) return;
  bool shape = false;
  {
    kernel::MutexGuard guard(state->imageMutex);
    if (forget) {
      state->replaceSlot = uint8_t(state->slotCount - 1);
      for (CursorSlot& slot : state->slots) {
        slot.kind = kForgottenSlotKind;
        slot.onDevice = 0;
        if (slot.pixels != nullptr) std::memset(slot.pixels, 0, slot.imageLength);
      }
    }
    shape = state->imageReady != 0;
  }
  kernel::SpinLockGuard guard(state->head->cursorLock);
  state->currentSlot = kNoCursorSlot;
  state->shownWidth = kCursorImageMaxSide;
  state->shownHeight = kCursorImageMaxSide;
  // Nothing is shown until the next move, which then shows the last shape again (uploading it
  // where the device lost it).
  state->visible = 0;
  state->head->cursorPending = shape ? kCursorPendingShape : 0;
}

void HideDeviceCursor(HeadContext& head) {
  CursorState* state = head.cursorState;
  if (state == nullptr || head.adapter == nullptr) return;
  uint8_t slot;
  {
    kernel::SpinLockGuard guard(state->head->cursorLock);
    // Nothing was ever shown (or it is hidden already): the device shows no cursor to hide.
    if (state->visible == 0 && state->currentSlot >= state->slotCount) return;
    slot = state->currentSlot < state->slotCount ? state->currentSlot : 0;
  }
  (void)CursorShow(*head.adapter, head.headIndex, uint16_t(state->firstSlotNumber + slot), false);
}

void SetCursorLimits(HeadContext& head, uint32_t limitX, uint32_t limitY) {
  CursorState* state = head.cursorState;
  if (state == nullptr) return;
  kernel::SpinLockGuard guard(state->head->cursorLock);
  state->limitX = int32_t(std::min<uint32_t>(limitX, INT32_MAX));
  state->limitY = int32_t(std::min<uint32_t>(limitY, INT32_MAX));
}

namespace {

// Bytes of a plane of `rows` rows of |pitch| bytes, when each row holds `rowBytes`; false when a
// row is shorter than what the conversion reads from it.
bool PlaneBytes(int32_t pitch, uint32_t rows, uint64_t rowBytes, uint64_t* bytes) {
  const uint64_t magnitude = pitch < 0 ? uint64_t(-int64_t(pitch)) : uint64_t(pitch);
  if (rows != 0 && magnitude < rowBytes) return false;
  *bytes = magnitude * rows;
  return true;
}

// Fills the shape fields of `request` from the request's data (`data`, `available` bytes) and
// checks that every plane the conversion reads lies within it.
NTSTATUS TakeShape(CursorRequest& request, const uint8_t* header, const uint8_t* data, uint64_t available) {
  const auto colorPitch = int32_t(int16_t(usb::ReadLe16(header + 32)));
  const auto maskPitch = int32_t(int16_t(usb::ReadLe16(header + 34)));
  const uint64_t colorOffset = usb::ReadLe32(header + 36);
  // The conversion reads at most the image's side in each direction.
  const uint32_t readWidth = std::min(request.width, kCursorImageMaxSide);
  const uint32_t rows = request.height;
  const uint64_t maskRow = (uint64_t(readWidth) + 7) / 8;
  const uint64_t colorRow = uint64_t(readWidth) * 4;
  uint64_t maskBytes = 0, colorBytes = 0;
  switch (request.shapeType) {
    case kCursorMonochrome:
      // The AND plane, then the XOR plane of the same pitch.
      if (maskPitch < 0 || !PlaneBytes(maskPitch, rows, maskRow, &maskBytes)) return STATUS_INVALID_PARAMETER;
      if (maskBytes * 2 > available) return STATUS_INVALID_PARAMETER;
      request.mask = data;
      request.maskFormat = kCursorMaskFormat;
      request.maskPitch = maskPitch;
      request.color = data + maskBytes;
      request.colorPitch = maskPitch;
      return STATUS_SUCCESS;
    case kCursorColorMasked:
      if (maskPitch < 0 || colorPitch < 0 || !PlaneBytes(maskPitch, rows, maskRow, &maskBytes) ||
          !PlaneBytes(colorPitch, rows, colorRow, &colorBytes)) {
        return STATUS_INVALID_PARAMETER;
      }
      if (maskBytes > available || colorOffset > available || colorBytes > available - colorOffset) {
        return STATUS_INVALID_PARAMETER;
      }
      request.mask = data;
      request.maskFormat = kCursorMaskFormat;
      request.maskPitch = maskPitch;
      request.color = data + colorOffset;
      request.colorFormat = kCursorColorFormat;
      request.colorPitch = colorPitch;
      return STATUS_SUCCESS;
    case kCursorColorAlpha:
      if (maskPitch < 0 || !PlaneBytes(colorPitch, rows, colorRow, &colorBytes) || colorBytes > available) {
        return STATUS_INVALID_PARAMETER;
      }
      // A negative pitch is a bottom-up plane: its first row is the last one in the data.
      request.color = colorPitch < 0 && rows > 0 ? data + colorBytes + colorPitch : data;
      request.colorFormat = kCursorColorFormat;
      request.colorPitch = colorPitch;
      return STATUS_SUCCESS;
    default:
      // Ready-made images (type 8) and unknown types have no layout in this request.
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace

NTSTATUS SetCursorRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  // With an extended-kind display object registered, the display object sets the cursor.
  if (DisplayObjectOf(head.extPair) != nullptr) return STATUS_UNSUCCESSFUL;
  const uint8_t* in = call.buffer;
  CursorRequest request;
  request.flags = usb::ReadLe32(in);
  request.shapeType = usb::ReadLe32(in + 4);
  request.width = usb::ReadLe32(in + 8);
  request.height = usb::ReadLe32(in + 12);
  request.x = int32_t(usb::ReadLe32(in + 16));
  request.y = int32_t(usb::ReadLe32(in + 20));
  request.hotspotX = int32_t(usb::ReadLe32(in + 24));
  request.hotspotY = int32_t(usb::ReadLe32(in + 28));
  if (request.flags & kCursorRequestShape) {
    // A shape travels alone: the request has no room for a shape and a position at once.
    if (request.flags != kCursorRequestShape) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = TakeShape(request, in, in + kSetCursorHeaderBytes,
                                      uint64_t(call.inputLength) - kSetCursorHeaderBytes);
    if (!NT_SUCCESS(status)) return status;
  }
  (void)UpdateCursor(head, request);
  return STATUS_SUCCESS;
}

}  // namespace driver

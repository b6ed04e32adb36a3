// Choosing a mode from the head's list and applying it: the timing record to the device, the
// output switched on, and the geometry of the frame the display side will draw.
#include "driver/client/mode_setting.h"

#include <utility>

#include "driver/client/cursor.h"
#include "driver/client/mode_list.h"
#include "driver/core/io_reference.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/rotate.h"
#include "driver/pipeline/update_thread.h"
#include "usb/wire.h"

namespace driver {
namespace {

// Accepts only depths 16, 24 and 32 and sides of 1 to kLargestModeSide; the refresh is not checked
// here.
bool ValidRequest(const ModeRequest& r) {
  const bool depth = r.bitsPerPixel == 16 || r.bitsPerPixel == 24 || r.bitsPerPixel == 32;
  return depth && r.width >= 1 && r.width <= kLargestModeSide && r.height >= 1 && r.height <= kLargestModeSide;
}

bool Matches(const ModeRecord& m, const ModeRequest& r) {
  return m.width == r.width && m.height == r.height && m.bitsPerPixel == r.bitsPerPixel && m.refresh == r.refresh;
}

// Rotations 1 and 3 are the quarter turns, under which width and height exchange places.
bool QuarterTurn(uint32_t rotation) { return rotation == 1 || rotation == 3; }

// The record that programs the mode, copied out: the monitor's own timing when one was recorded
// for it, else the device's record. False when there is nothing to send.
bool TimingFor(HeadContext& head, const ModeRecord& mode, uint8_t (&record)[kTimingRecordBytes]) {
  // The lookup and the copy happen under edidMutex, so the record is taken out before a later EDID
  // parse can change edidTimings.
  kernel::MutexGuard guard(head.edidMutex);
  if (const EdidTiming* timing = FindEdidTiming(head, mode.width, mode.height, mode.refresh)) {
    std::copy(std::begin(timing->record), std::end(timing->record), record);
    return true;
  }
  // An entry added from the EDID has no device record: once its recorded timing is gone, nothing
  // is sent.
  const uint8_t* device = mode.timingIndex == kAddedFromEdid ? nullptr : DeviceTimingRecord(head, mode.timingIndex);
  if (device == nullptr) return false;
  std::copy(device, device + kTimingRecordBytes, record);
  return true;
}

void SetOutputEnabled(HeadContext& head, bool on) EXCLUDES(head.enableLock) {
  kernel::SpinLockGuard guard(head.enableLock);
  head.outputEnabled = on ? 1 : 0;
}

// The fields that follow from the mode itself; set whatever the device said, so that a failed
// send never leaves the head without a pitch.
void SetModeFields(HeadContext& head, const ModeRecord& mode) {
  // The bits per pixel set here feed framePitch in ApplyGeometry, so this must run first.
  head.bitsPerPixel = mode.bitsPerPixel;
  head.bytesPerPixel = mode.bitsPerPixel / 8;
  head.frameWidth = mode.width;
  head.frameHeight = mode.height;
  // The list holds sizes turned for the panel, so turning back gives the monitor's own
  // orientation: entry 1080x1920 on panel rotation 1 gives modeWidth 1920, modeHeight 1080.
  const bool swapped = QuarterTurn(head.adapter->panelRotation);
  head.modeWidth = swapped ? mode.height : mode.width;
  head.modeHeight = swapped ? mode.width : mode.height;
  head.modeRefresh = mode.refresh;
}

// The frame the display side draws (the request's size, turned with the rotation), centred in
// a larger mode or clipped to a smaller one.
void ApplyGeometry(HeadContext& head, const ModeRecord& mode, const ModeRequest& request, uint32_t rotation) {
  // Modes wider than kSlowEncodeWidth get the slow-encode fallback.
  head.slowEncodeFallback = mode.width > kSlowEncodeWidth ? 1 : 0;
  const bool turned = QuarterTurn(rotation);
  head.frameWidth = turned ? request.height : request.width;
  head.frameHeight = turned ? request.width : request.height;
  DirtyRect visible{0, 0, int32_t(head.frameWidth), int32_t(head.frameHeight)};
  SetCursorLimits(head, head.frameWidth, head.frameHeight);
  // Pitch follows the turned frame: request 1920x1080 at 32 bpp, rotation 1, gives frameWidth 1080
  // and pitch 4320.
  head.framePitch = head.frameWidth * head.bitsPerPixel / 8;

  int32_t offsetX = 0, offsetY = 0;
  // A larger mode centres the frame (mode 1920x1080, request 1280x720: offsets 320 and 180); a
  // smaller side clips the visible rectangle to the mode, on the exchanged edge when turned.
  if (mode.width != request.width || mode.height != request.height) {
    if (mode.width < request.width) {
      head.clipToVisible = 1;
      (turned ? visible.bottom : visible.right) = int32_t(mode.width);
    } else {
      offsetX = int32_t(mode.width - request.width) / 2;
    }
    if (mode.height < request.height) {
      head.clipToVisible = 1;
      (turned ? visible.right : visible.bottom) = int32_t(mode.height);
    } else {
      offsetY = int32_t(mode.height - request.height) / 2;
    }
    // Offsets come from the list's sizes, so a quarter-turned panel exchanges them, as
    // SetModeFields exchanges modeWidth and modeHeight.
    if (QuarterTurn(head.adapter->panelRotation)) std::swap(offsetX, offsetY);
  }
  head.centerOffsetX = offsetX;
  head.centerOffsetY = offsetY;
  SetVisibleRect(head, visible);
}

void ApplyMode(HeadContext& head, const ModeChoice& choice, const ModeRequest& request, uint32_t rotation) {
  AdapterContext& adapter = *head.adapter;
  // The request's rotation is added to the panel's, modulo 4: request 3 on panel 2 gives 1;
  // requestedRotation keeps the caller's alone.
  uint32_t turned = rotation & 3;
  if (adapter.panelRotation != 0) turned = (turned + adapter.panelRotation) & 3;
  head.rotation = int32_t(turned);
  head.requestedRotation = int32_t(rotation & 3);
  // Set from the choice first; ApplyGeometry can only raise it to 1.
  head.clipToVisible = choice.clip ? 1 : 0;
  HideDeviceCursor(head);
  (void)ProgramMode(head, choice.mode);
  // Runs whether or not programming succeeded; ApplyGeometry then overwrites the frame size with
  // the request's.
  SetModeFields(head, choice.mode);
  ResetCursorSlots(head, true);
  head.accumulatedRect = {};
  ApplyGeometry(head, choice.mode, request, turned);
}

}  // namespace

ModeRequest DecodeModeRequest(const uint8_t* bytes) {
  return {usb::ReadLe32(bytes), usb::ReadLe32(bytes + 4), usb::ReadLe32(bytes + 8), usb::ReadLe32(bytes + 12)};
}

bool SelectMode(HeadContext& head, const ModeRequest& request, ModeChoice* choice) {
  kernel::MutexGuard guard(head.edidMutex);
  const ModeRecord* list = head.modeTable;
  const uint32_t count = list != nullptr ? head.modeCount : 0;
  // Only the last exact match counts: if it is not usable, earlier duplicates are not tried.
  for (uint32_t i = count; i-- > 0;) {
    if (!Matches(list[i], request)) continue;
    if (IsUsable(head, list[i])) {
      *choice = {list[i], false};
      return true;
    }
    break;
  }
  const ModeRecord* largest = nullptr;
  // The last usable entry of the requested depth becomes the fallback.
  for (uint32_t i = count; i-- > 0;) {
    if (list[i].bitsPerPixel == request.bitsPerPixel && IsUsable(head, list[i])) {
      largest = &list[i];
      break;
    }
  }
  if (largest == nullptr) return false;
  // A fallback smaller than the request on either side is taken with clipping.
  if (largest->width < request.width || largest->height < request.height) {
    *choice = {*largest, true};
    return true;
  }
  // Otherwise the first entry with the same depth and refresh that covers both sides wins,
  // centred; failing that, the fallback, centred.
  for (uint32_t i = 0; i < count; ++i) {
    const ModeRecord& m = list[i];
    if (m.bitsPerPixel == request.bitsPerPixel && m.refresh == request.refresh && m.width >= request.width &&
        m.height >= request.height && IsUsable(head, m)) {
      *choice = {m, false};
      return true;
    }
  }
  *choice = {*largest, false};
  return true;
}

bool ChangeMode(HeadContext& head, const ModeRequest& request, uint32_t rotation) {
  // Rejected here before anything is stopped or locked.
  if (head.adapter == nullptr || !ValidRequest(request) || rotation > 3) return false;
  kernel::MutexGuard guard(head.registrationMutex);
  (void)StopHeadThreads(head);
  ModeChoice choice;
  if (!SelectMode(head, request, &choice)) return false;
  ApplyMode(head, choice, request, rotation);
  return true;
}

bool ProgramMode(HeadContext& head, const ModeRecord& mode) {
  AdapterContext& adapter = *head.adapter;
  // The started reference keeps the device up across both requests and is released on every later
  // path.
  if (!TryAcquireStartedReference(adapter)) return false;
  bool programmed = false;
  uint8_t record[kTimingRecordBytes];
  // A device with the second bulk OUT endpoint holds no timing table and takes no timing.
  const bool timingSent =
      adapter.secondOutPipePresent != 0 ||
      (TimingFor(head, mode, record) && NT_SUCCESS(SetTiming(adapter, head.headIndex, record, kTimingRecordBytes)));
  // outputEnabled goes back to 0 when the switch-on fails, so it stays set only for a powered
  // output.
  if (timingSent) {
    SetOutputEnabled(head, true);
    programmed = OutputPower(adapter, head.headIndex, true);
    if (!programmed) SetOutputEnabled(head, false);
  }
  (void)ReleaseIoReference(adapter);
  return programmed;
}

void SetVisibleRect(HeadContext& head, const DirtyRect& visible) {
  const int32_t rotation = head.rotation;
  // Rotations 1 to 3 are mapped by rotation; 0 and any other value go through the mirror mode.
  const DirtyRect device = rotation >= 1 && rotation <= 3
                               ? MapRectToDevice(visible, rotation, head.frameWidth, head.frameHeight)
                               : MirrorRect(visible, head.mirrorMode, head.frameWidth, head.frameHeight);
  // Both rectangles are stored under one lock, so a reader sees a matching pair.
  kernel::SpinLockGuard guard(head.regionLock);
  head.deviceRect = device;
  head.visibleRect = visible;
}

}  // namespace driver

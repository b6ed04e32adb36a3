// Control requests that read or set adapter and head fields, answer constants, drive a head's
// output and talk to the display objects.
#include "driver/client/control_handlers.h"

#include <cstring>

#include "driver/client/association.h"
#include "driver/client/display_objects.h"
#include "driver/client/edid_cache.h"
#include "driver/client/frame_buffer.h"
#include "driver/client/mode_list.h"
#include "driver/client/mode_setting.h"
#include "driver/core/device_events.h"
#include "driver/core/io_reference.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/sync.h"
#include "usb/wire.h"

namespace driver {
namespace {

void PutAddress(uint8_t* at, const void* address) {
  const KernelAddressReply reply{reinterpret_cast<uintptr_t>(address)};
  std::memcpy(at, &reply, sizeof reply);
}

}  // namespace

// ---- Adapter queries and constants ----------------------------------------------------------------

NTSTATUS NoOperationRequest(ControlCall&) { return STATUS_SUCCESS; }

NTSTATUS QueryPresentRequest(ControlCall& call) {
  const PnpState state = CurrentPnpState(call.adapter);
  const bool present = state != PnpState::SurpriseRemoved && state != PnpState::Removed;
  usb::WriteLe32(call.buffer, present ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS GetInstanceNumberRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, call.adapter.deviceSlot);
  return STATUS_SUCCESS;
}

NTSTATUS GetLastErrorRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, call.adapter.lastError.load());
  return STATUS_SUCCESS;
}

NTSTATUS GetVersionRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, kInterfaceVersion);
  usb::WriteLe32(call.buffer + 4, 0);
  return STATUS_SUCCESS;
}

NTSTATUS GetSizeLimitsRequest(ControlCall& call) {
  std::memset(call.buffer, 0, kSizeLimitsBytes);
  usb::WriteLe32(call.buffer, kSizeLimitsFlag);
  usb::WriteLe32(call.buffer + 4, kSizeLimitsWidth);
  usb::WriteLe32(call.buffer + 8, kSizeLimitsHeight);
  return STATUS_SUCCESS;
}

NTSTATUS GetDeviceObjectRequest(ControlCall& call) {
  PutAddress(call.buffer, call.adapter.deviceObject);
  return STATUS_SUCCESS;
}

NTSTATUS GetFbrAutoDetectRequest(ControlCall& call) {
  call.buffer[0] = call.adapter.fbrAutoDetect.load();
  return STATUS_SUCCESS;
}

NTSTATUS SetFbrAutoDetectRequest(ControlCall& call) {
  call.adapter.fbrAutoDetect.store(call.buffer[0]);
  return STATUS_SUCCESS;
}

// ---- Head fields ----------------------------------------------------------------------------------

NTSTATUS SetMirrorModeRequest(ControlCall& call) {
  const uint32_t mode = usb::ReadLe32(call.buffer);
  if (mode < 1 || mode > 3) return STATUS_INVALID_PARAMETER;
  call.head->mirrorMode.store(int32_t(mode));
  return STATUS_SUCCESS;
}

NTSTATUS GetMirrorModeRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, uint32_t(call.head->mirrorMode.load()));
  return STATUS_SUCCESS;
}

NTSTATUS GetObjectKindRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, call.head->displayObjectKind.load());
  return STATUS_SUCCESS;
}

NTSTATUS GetRotationRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, uint32_t(call.head->requestedRotation.load()));
  return STATUS_SUCCESS;
}

NTSTATUS SetFrameCountingRequest(ControlCall& call) {
  call.head->fpsCounting.store(call.buffer[0] & 1);
  call.head->frameCount.store(0);
  return STATUS_SUCCESS;
}

NTSTATUS GetFrameCountRequest(ControlCall& call) {
  // The rest of the 72-byte record goes back as it came in.
  if ((call.buffer[0] & 1) == 0) return STATUS_INVALID_PARAMETER;
  const uint64_t count = call.head->frameCount.load();
  usb::WriteLe32(call.buffer + 8, uint32_t(count));
  usb::WriteLe32(call.buffer + 12, uint32_t(count >> 32));
  return STATUS_SUCCESS;
}

NTSTATUS GetEdidBlockRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  kernel::MutexGuard guard(head.edidMutex);
  // Without a cache (its allocation failed at head creation) there is nothing to copy.
  if (head.edidBuffer == nullptr || head.edidCapacity < kEdidBlockBytes) return STATUS_UNSUCCESSFUL;
  std::memcpy(call.buffer, head.edidBuffer, kEdidBlockBytes);
  return STATUS_SUCCESS;
}

NTSTATUS GetMonitorNameRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  kernel::MutexGuard guard(head.edidMutex);
  std::memcpy(call.buffer, head.monitorName, sizeof head.monitorName);
  return STATUS_SUCCESS;
}

// ---- Modes -----------------------------------------------------------------------------------------

NTSTATUS GetModeCountRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  // The refresh parses a new EDID into the list; the bytes themselves are not wanted here.
  uint8_t scratch[kEdidBlockBytes];
  uint32_t length = sizeof scratch;
  (void)RefreshEdid(head, scratch, &length, head.headIndex, true);
  kernel::MutexGuard guard(head.edidMutex);
  usb::WriteLe32(call.buffer, head.modeCount);
  return STATUS_SUCCESS;
}

NTSTATUS GetModeListRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  const uint32_t asked = usb::ReadLe32(call.buffer);
  kernel::MutexGuard guard(head.edidMutex);
  const uint32_t count = head.modeTable != nullptr ? head.modeCount : 0;
  if (asked < count) {
    usb::WriteLe32(call.buffer, count);
    call.information = 4;
    return STATUS_SUCCESS;
  }
  // The dispatcher has checked that the output holds `asked` records, so it holds these.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t record[kModeRecordBytes];
    EncodeModeRecord(head.modeTable[i], record);
    std::memcpy(call.buffer + size_t(i) * kModeRecordBytes, record, kModeRecordBytes);
  }
  call.information = count * kModeRecordBytes;
  return STATUS_SUCCESS;
}

NTSTATUS SetHead0ModeRequest(ControlCall& call) {
  const ModeRequest request = DecodeModeRequest(call.buffer);
  // The output stops whatever becomes of the request; it starts again with the next frame buffer.
  (void)StopHeadThreads(*call.head);
  return ChangeMode(*call.head, request, 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Display objects ------------------------------------------------------------------------------

NTSTATUS QueryExtObjectRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, DisplayObjectOf(call.head->extPair) != nullptr ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS QueryMirObjectRequest(ControlCall& call) {
  usb::WriteLe32(call.buffer, DisplayObjectOf(call.head->mirPair) != nullptr ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS GetExtObjectRequest(ControlCall& call) {
  void* object = DisplayObjectOf(call.head->extPair);
  if (object == nullptr) return STATUS_UNSUCCESSFUL;
  PutAddress(call.buffer, object);
  return STATUS_SUCCESS;
}

NTSTATUS SetObjectKindRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  const uint32_t kind = usb::ReadLe32(call.buffer);
  head.displayObjectKind.store(kind);
  // Clipping stays as the mode left it: a frame larger than its mode is still clipped, whatever
  // kind of object draws it.
  if (kind == 0) head.mirrorMode.store(1);
  // The objects get the kind this request set, in a copy of their own: the head's field may be
  // changed again by another request while a callback still reads it.
  uint32_t announced = kind;
  NotifyHeadDisplayObjects(head, kCallbackObjectKindChanged, &announced);
  return STATUS_SUCCESS;
}

NTSTATUS SetRotationRequest(ControlCall& call) {
  const uint32_t rotation = usb::ReadLe32(call.buffer);
  if (rotation > kMaxRotation) return STATUS_INVALID_PARAMETER;
  // Frames keep the shape of the rotation in use until a mode setting applies the new one.
  call.head->requestedRotation.store(int32_t(rotation));
  uint32_t announced = rotation;
  NotifyHeadDisplayObjects(*call.head, kCallbackRotationChanged, &announced);
  return STATUS_SUCCESS;
}

// ---- Output control -------------------------------------------------------------------------------

NTSTATUS StopOutputRequest(ControlCall& call) {
  (void)DetachFrameBuffer(*call.head);
  return STATUS_SUCCESS;
}

NTSTATUS SetOutputEnableRequest(ControlCall& call) {
  (void)SetOutputEnable(*call.head, call.buffer[0] != 0);
  return STATUS_SUCCESS;
}

NTSTATUS RequestBlankRequest(ControlCall& call) {
  RequestBlankFrame(*call.head);
  return STATUS_SUCCESS;
}

// ---- Display association --------------------------------------------------------------------------

NTSTATUS AssociateDisplayControl(ControlCall& call) {
  return AssociateDisplayRequest(call.adapter, *call.head, call.buffer);
}

NTSTATUS GetAssociationControl(ControlCall& call) { return GetAssociationRequest(*call.head, call.buffer); }

}  // namespace driver

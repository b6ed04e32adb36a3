// Event codes to the display objects and the device event record to outside listeners.
#include "driver/core/device_events.h"

#include <cstring>

#include "driver/client/display_objects.h"
#include "kernel/interface.h"
#include "usb/wire.h"

namespace driver {
namespace {

void PutGuid(uint8_t* at, const kernel::Guid& guid) {
  usb::WriteLe32(at, guid.data1);
  usb::WriteLe16(at + 4, guid.data2);
  usb::WriteLe16(at + 6, guid.data3);
  std::memcpy(at + 8, guid.data4, sizeof guid.data4);
}

}  // namespace

void NotifyHeadDisplayObjects(HeadContext& head, uint32_t code, void* argument) {
  (void)CallDisplayObject(head.extPair, code, argument);
  (void)CallDisplayObject(head.mirPair, code, argument);
}

void NotifyDisplayObjects(AdapterContext& adapter, uint32_t code, void* argument) {
  for (HeadContext& head : adapter.heads) NotifyHeadDisplayObjects(head, code, argument);
}

NTSTATUS ReportDeviceEvent(AdapterContext& adapter, uint32_t code) {
  adapter.lastError = code;
  if (adapter.eventBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  auto* record = static_cast<uint8_t*>(adapter.eventBuffer);
  std::memset(record, 0, kEventBufferBytes);
  usb::WriteLe16(record, 1);
  usb::WriteLe16(record + 2, uint16_t(kEventRecordBytes));
  PutGuid(record + 4, kDeviceEventGuid);
  usb::WriteLe32(record + 20, 0);           // no file object
  usb::WriteLe32(record + 24, 0xFFFFFFFF);  // no text
  usb::WriteLe32(record + 28, code);
  // The report copies the record, so the buffer can be filled again by the next event at once.
  return kernel::ReportTargetDeviceChangeAsynchronous(adapter.physicalDeviceObject,
                                                      {record, kEventRecordBytes}, nullptr, nullptr);
}

}  // namespace driver

// Event codes to the display objects and the device event record to outside listeners.
#include "driver/core/device_events.h"

#include <cstring>

#include "kernel/interface.h"

namespace driver {
namespace {

void Put16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

void PutGuid(uint8_t* at, const kernel::Guid& guid) {
  Put32(at, guid.data1);
  Put16(at + 4, guid.data2);
  Put16(at + 6, guid.data3);
  std::memcpy(at + 8, guid.data4, sizeof guid.data4);
}

// A pair is registered and withdrawn while events go out: each half is read once, so that the
// callback never runs with an object that belongs to another registration.
void CallPair(std::atomic<void*>& objectField, std::atomic<DisplayObjectCallback>& callbackField, uint32_t code,
              void* argument) {
  void* object = objectField.load();
  DisplayObjectCallback callback = callbackField.load();
  if (object != nullptr && callback != nullptr) (void)callback(object, code, argument);
}

}  // namespace

void NotifyHeadDisplayObjects(HeadContext& head, uint32_t code, void* argument) {
  CallPair(head.extObject, head.extCallback, code, argument);
  CallPair(head.mirObject, head.mirCallback, code, argument);
}

void NotifyDisplayObjects(AdapterContext& adapter, uint32_t code, void* argument) {
  for (HeadContext& head : adapter.heads) NotifyHeadDisplayObjects(head, code, argument);
}

NTSTATUS ReportDeviceEvent(AdapterContext& adapter, uint32_t code) {
  adapter.lastError = code;
  if (adapter.eventBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  auto* record = static_cast<uint8_t*>(adapter.eventBuffer);
  std::memset(record, 0, kEventBufferBytes);
  Put16(record, 1);
  Put16(record + 2, uint16_t(kEventRecordBytes));
  PutGuid(record + 4, kDeviceEventGuid);
  Put32(record + 20, 0);           // no file object
  Put32(record + 24, 0xFFFFFFFF);  // no text
  Put32(record + 28, code);
  // The report copies the record, so the buffer can be filled again by the next event at once.
  return kernel::ReportTargetDeviceChangeAsynchronous(adapter.physicalDeviceObject,
                                                      {record, kEventRecordBytes}, nullptr, nullptr);
}

}  // namespace driver

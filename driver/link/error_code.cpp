// The ErrorCode word and its publication in the registry.
#include "driver/link/error_code.h"

#include "driver/core/registry_access.h"
#include "kernel/debug.h"

namespace driver {

void AddErrorCodeBits(AdapterContext& adapter, uint32_t bits) {
  // The mutex spans the registry write as well, so that two threads adding bits cannot leave
  // the older word as the last one written.
  kernel::MutexGuard guard(adapter.errorCodeMutex);
  adapter.errorCode |= bits;
  uint8_t word[4];
  for (int i = 0; i < 4; ++i) word[i] = uint8_t(adapter.errorCode >> (8 * i));
  const NTSTATUS status =
      WriteDeviceValue(adapter.driverObject, adapter.deviceSlot, kErrorCodeValue, sizeof word, word);
  if (!NT_SUCCESS(status)) {
    kernel::Trace("link", kernel::TraceLevel::Warning, "ErrorCode 0x%08X not published: %s",
                  static_cast<unsigned>(adapter.errorCode), StatusName(status));
  }
}

uint32_t CurrentErrorCode(AdapterContext& adapter) {
  kernel::MutexGuard guard(adapter.errorCodeMutex);
  return adapter.errorCode;
}

}  // namespace driver
